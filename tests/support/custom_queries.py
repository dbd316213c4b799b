"""Hand-written queries that validate_custom_query must accept or refuse, per
dialect.

Shared by the unit tests and by the runs on the real servers, which execute
every accepted PostgreSQL and MySQL query inside a READ ONLY transaction
against the table below, and every accepted MySQL query on MariaDB without
one, on latin1 and utf8mb4 connections that allow several statements; the
comments and literals that hide a statement name that table, so the server
runs also show it is still there.
"""

from hypothesis import strategies as st

TABLE = "cq_logs"
# What the real servers hold for the accepted queries to read.
TABLE_ROWS = [(1, 200, "/v1/predict", 3), (2, 404, "/v2/missing", 0), (3, 200, "/v1/feedback", 1)]

ACCEPTED = {
    "postgresql": [
        "SELECT 1",
        "sElEcT id, path FROM cq_logs WHERE status = 200 ORDER BY id",
        'SELECT "update" FROM cq_logs',
        # Keywords count only as whole words.
        "SELECT 1 AS updated_at, 2 AS deleted, 3 AS intoxicated, 4 AS offset_set, 5 AS délete",
        "SELECT 1 AS a$drop",
        "SELECT 'DROP TABLE cq_logs; DELETE FROM cq_logs' AS note",
        "SELECT 'it''s'",
        'SELECT 1 AS "a""b; DROP TABLE cq_logs"',
        "SELECT E'it\\'s; DROP TABLE cq_logs; --'",
        "SELECT e'\\\\'",
        "SELECT $$ ; DELETE FROM cq_logs; $$",
        "SELECT $body$ it's $$ DROP TABLE cq_logs $$ $body$",
        "SELECT id FROM cq_logs -- ; DELETE FROM cq_logs",
        "SELECT 1 /* DROP TABLE cq_logs */",
        # PostgreSQL nests block comments.
        "SELECT 1 /* outer /* nested */ DROP TABLE cq_logs */",
        "WITH recent AS (SELECT id FROM cq_logs WHERE id > 1) SELECT * FROM recent",
        "VALUES (1, 'a'), (2, 'b')",
        "TABLE cq_logs",
        "(SELECT 1) UNION ALL (SELECT 2)",
        "SELECT count(*) FROM cq_logs WHERE path LIKE '%/v1/%'",
        "SELECT X'1F'",
        "SELECT 1;",
        "  \n\tSELECT 1 ; /* done */ -- really\n",
        # FOR locks rows only before these words.
        "SELECT substring(path FROM 1 FOR 3) AS share FROM cq_logs",
        "SELECT 'FOR SHARE', 1 AS key FROM cq_logs",
    ],
    "mysql": [
        "SELECT 1",
        "sElEcT id, path FROM cq_logs WHERE status = 200 ORDER BY id",
        "SELECT `update` FROM cq_logs",
        "SELECT 1 AS updated_at, 2 AS deleted, 3 AS intoxicated, 4 AS offset_set",
        "SELECT 'it''s'",
        'SELECT "DROP TABLE cq_logs; DELETE FROM cq_logs"',
        "SELECT 1 # ; DROP TABLE cq_logs",
        "SELECT 1 -- ; DROP TABLE cq_logs",
        # Not a comment in MySQL: 1 - -1.
        "SELECT 1--1",
        "SELECT 1 /* DROP TABLE cq_logs */",
        "SELECT /*+ MAX_EXECUTION_TIME(1000) */ id FROM cq_logs",
        # The body of /*! ... */ is SQL, and a harmless one here.
        "SELECT /*!50000 1 + */ 1",
        "WITH recent AS (SELECT id FROM cq_logs) SELECT * FROM recent",
        "VALUES (1, 2)",
        "(SELECT 1) UNION (SELECT 2)",
        "SELECT 1;",
        "SELECT 1; -- done",
        # Executable comments whose bodies end at their first "*/" and pass
        # both run and skipped.
        "SELECT 1 /*!50000 , 'a' */",
        "SELECT 1 /*M!100000 , 2 */",
        "SELECT 1 /*m! , 2 */",
        "SELECT id FROM cq_logs /*!99999 WHERE id = 1 */",
        # Non-ASCII text inside literals and quoted names.
        "SELECT 'é', `é` FROM (SELECT 1 AS `é`) AS x",
        "SELECT id FROM cq_logs WHERE path <> '/v1/prédict\xa0'",
        "SELECT 'FOR SHARE LOCK IN SHARE MODE', substring(path, 1, 3) AS share FROM cq_logs",
    ],
    "mssql": [
        "SELECT 1",
        "SELECT [update] FROM t",
        'SELECT "delete" FROM t',
        "SELECT 1 AS updated_at, 2 AS deleted, 3 AS intoxicated",
        "SELECT N'it''s; DROP TABLE t'",
        # T-SQL strings know no backslash escapes.
        "SELECT 'a\\b'",
        "SELECT 1 -- DROP TABLE t",
        # T-SQL nests block comments too.
        "SELECT 1 /* outer /* nested */ DROP TABLE t */",
        "WITH x AS (SELECT 1 AS a) SELECT a FROM x",
        "SELECT * FROM t ORDER BY id OFFSET 0 ROWS FETCH NEXT 5 ROWS ONLY",
        "SELECT @@VERSION",
        "SELECT * FROM #recent",
        "SELECT TOP 5 * FROM t;",
        "(SELECT 1) UNION (SELECT 2)",
        # Statement words in the roles a single SELECT gives them.
        "SELECT CASE WHEN a = 1 THEN 'x' END FROM t",
        "SELECT CASE WHEN a = 1 THEN CASE b WHEN 2 THEN 'y' END ELSE 'z' END AS c FROM t",
        "SELECT a FROM t WITH (NOLOCK)",
        "SELECT a FROM t AS x WITH (NOLOCK) JOIN u WITH (READUNCOMMITTED) ON x.a = u.a",
        "SELECT TOP 5 WITH TIES a FROM t ORDER BY a",
        "SELECT a FROM t UNION SELECT a FROM u UNION ALL SELECT a FROM v",
        "SELECT a FROM t EXCEPT SELECT a FROM u INTERSECT SELECT a FROM v",
        "SELECT a FROM t WHERE a IN (SELECT a FROM u) AND EXISTS (SELECT 1 FROM v)",
        "WITH x AS (SELECT 1 AS a), y (a) AS (SELECT a FROM x) SELECT a FROM y",
        "SELECT * FROM t ORDER BY a OFFSET 5 ROWS FETCH FIRST 1 ROW ONLY",
        "SELECT 'WAITFOR DELAY', [end], \"use\" FROM t -- USE master",
        "SELECT a AS ended, b AS fetched, c AS selected FROM t",
    ],
    "oracle": [
        "SELECT 1 FROM dual",
        "SELECT q'[it's; DROP TABLE t]' FROM dual",
        "SELECT Q'{a}b}' FROM dual",
        "SELECT nq'!DELETE FROM t!' FROM dual",
        "SELECT 'a\\b' FROM dual",
        "SELECT id FROM t -- DELETE FROM t",
        "SELECT 1 AS updated_at, 2 AS deleted FROM dual",
        "WITH x AS (SELECT 1 a FROM dual) SELECT a FROM x",
        'SELECT "update" FROM t',
        "SELECT emp#, sal$ FROM t",
        "SELECT 1 FROM dual;",
        "SELECT * FROM t ORDER BY id FETCH FIRST 5 ROWS ONLY",
    ],
}

# Refused by every dialect.
REFUSED_EVERYWHERE = [
    "DROP TABLE cq_logs",
    "drop table cq_logs",
    "SELECT 1; DELETE FROM cq_logs",
    "WITH x AS (DELETE FROM cq_logs RETURNING *) SELECT * FROM x",
    "SELECT * INTO cq_copy FROM cq_logs",
    "SELECT * FROM cq_logs FOR UPDATE",
    "SELECT * FROM cq_logs FOR UPDATE NOWAIT",
    "INSERT INTO cq_logs VALUES (1)",
    "UPDATE cq_logs SET status = 0",
    "DELETE FROM cq_logs",
    "MERGE INTO cq_logs USING cq_logs s ON (1 = 1) WHEN MATCHED THEN DELETE",
    "TRUNCATE TABLE cq_logs",
    "ALTER TABLE cq_logs ADD c int",
    "CREATE TABLE t (x int)",
    "GRANT SELECT ON cq_logs TO PUBLIC",
    "REVOKE SELECT ON cq_logs FROM PUBLIC",
    "CALL p()",
    "EXECUTE p",
    # The statement must start as a query does.
    "EXPLAIN SELECT 1",
    "; SELECT 1",
    "1",
    "'SELECT 1'",
    # One statement only.
    "SELECT 1; SELECT 2",
    "SELECT 1;;",
    "SELECT 1 -- note\n; DROP TABLE cq_logs",
    "SELECT 1 -- note\r; DROP TABLE cq_logs",
    "SELECT /* ; */ 1; DROP TABLE cq_logs",
    # A bare word is a keyword even where it names a column.
    "SELECT update FROM cq_logs",
    "SELECT t.delete FROM cq_logs t",
    "SELECT 1 AS set",
    # Nothing left open.
    "SELECT 'unterminated",
    "SELECT 1 /* unterminated",
    "SELECT 1 /* unterminated DROP TABLE cq_logs",
    # Nothing at all.
    "",
    "   ",
    "-- only a comment",
    "/* only a comment */",
]

REFUSED = {
    "postgresql": [
        "DO $$ BEGIN EXECUTE 'COPY cq_logs TO PROGRAM ''id'''; END $$",
        "CREATE PROCEDURE p() LANGUAGE sql AS $$ SELECT 1 $$",
        "CREATE OR REPLACE FUNCTION f() RETURNS int AS 'select 1' LANGUAGE sql",
        # A backslash in a plain literal reads two ways: with
        # standard_conforming_strings off this one ends at the second quote.
        "SELECT '\\'' ; CREATE FUNCTION f() RETURNS int AS 'select 1' LANGUAGE sql",
        "SELECT 'a\\b'",
        "SELECT U&'d\\0061t\\+000061'",
        "COPY cq_logs TO STDOUT",
        "copy cq_logs from '/etc/passwd'",
        # Locking reads, which a READ ONLY transaction refuses too.
        "SELECT * FROM cq_logs FOR NO KEY UPDATE",
        "SELECT * FROM cq_logs FOR SHARE",
        "SELECT * FROM cq_logs FOR KEY SHARE",
        "select * from cq_logs for share of cq_logs skip locked",
        "SELECT * FROM cq_logs FOR /* x */ KEY -- y\n SHARE",
        "SELECT * FROM (SELECT * FROM cq_logs FOR SHARE) AS x",
        "SELECT 1 INTO TEMP t",
        "SET ROLE postgres",
        "DECLARE c CURSOR FOR SELECT 1",
        "VALUES (1); DROP TABLE cq_logs",
        "TABLE cq_logs; DROP TABLE cq_logs",
        "SELECT $a$ x $a$; DROP TABLE cq_logs",
        # $ inside a name opens no dollar quote.
        "SELECT a$b$ FROM cq_logs; DROP TABLE cq_logs --$b$",
        "SELECT E'\\'; DROP TABLE cq_logs",
        'SELECT \'"\', "unterminated',
        "SELECT 1 /* outer /* nested */ still open",
        "SELECT $$ unterminated",
        "SELECT $tag$ closed by another tag $other$",
        'SELECT "a',
        "SHOW search_path",
    ],
    "mysql": [
        "SELECT '\\'' ; CREATE FUNCTION f RETURNS INT RETURN 1",
        "SELECT 'a\\\\b'",
        'SELECT "a\\"b"',
        "SELECT * FROM cq_logs INTO OUTFILE '/tmp/x'",
        "SELECT 1 INTO @x",
        "SELECT 1 INTO DUMPFILE '/tmp/x'",
        "SELECT 1 /*! ; DROP TABLE cq_logs */",
        # Executable comments: a server newer than the version runs the body,
        # an older one skips it, and MariaDB skips /*m! */; a quote inside the
        # body opens a string for the first kind only.
        "SELECT * FROM cq_logs /*!99999 ' */ ; DELETE FROM cq_logs; -- ' */",
        "SELECT * FROM cq_logs /*M!999999 ' */ ; DELETE FROM cq_logs; -- ' */",
        "SELECT * FROM cq_logs /*m! ' */ ; DELETE FROM cq_logs; -- ' */",
        'SELECT 1 /*!99999 \' */ INTO OUTFILE "pwn.txt" -- \' */',
        "SELECT 1 /*!99999 /* */ ; DELETE FROM cq_logs; */",
        "SELECT 1 /*!99999 -- */ ; DELETE FROM cq_logs\n */",
        "SELECT * FROM cq_logs FOR /*!99999 1 */ SHARE",
        "/*!99999 SELECT */ 1",
        "SELECT 1 /*!50000 ; DROP TABLE cq_logs */",
        "SELECT 1 /*M!100100 ; DROP TABLE cq_logs */",
        "/*!50000 DROP TABLE cq_logs */ SELECT 1",
        # MySQL ends a block comment at the first */.
        "SELECT 1 /* /* */ DROP TABLE cq_logs */",
        # "--" needs a space after it to start a comment in MySQL.
        "SELECT 1 --; DROP TABLE cq_logs",
        "SELECT 1 # note\n; DROP TABLE cq_logs",
        "DO SLEEP(1)",
        "SET @a = 1",
        "SELECT 1 /*! unterminated",
        # Only ASCII outside literals and quoted names: in latin1 0xA0 is a space.
        "SELECT * FROM cq_logs --\xa0'\n; DELETE FROM cq_logs; -- '",
        "SELECT 1\xa0INTO\xa0OUTFILE\xa0'x.txt'",
        "SELECT 1 AS délete",
        "SELECT 1 -- é",
        "SELECT 1 /* é */",
        "SELECT 1 # é",
        "SELECT 1\u3000",
        # Locking reads.
        "SELECT * FROM cq_logs FOR SHARE",
        "SELECT * FROM cq_logs for share nowait",
        "SELECT * FROM cq_logs LOCK IN SHARE MODE",
        "SELECT * FROM cq_logs FOR # x\n SHARE",
        "SELECT `a",
        'SELECT "a',
        "SELECT ``` FROM t",
        "TABLE cq_logs",
        "HANDLER cq_logs OPEN",
        "REPLACE INTO cq_logs VALUES (1)",
        "LOAD DATA INFILE '/etc/passwd' INTO TABLE cq_logs",
    ],
    "mssql": [
        # T-SQL needs no ";" between statements.
        "SELECT 1 DROP TABLE t",
        "SELECT 1 EXEC('DROP TABLE t')",
        "SELECT 1 SHUTDOWN",
        "SELECT 1 shutdown with nowait",
        "SELECT 1 BACKUP DATABASE d TO DISK = 'x'",
        "SELECT 1 RESTORE DATABASE d FROM DISK = 'x'",
        "SELECT 1 KILL 52",
        "SELECT 1 DBCC CHECKDB",
        "SELECT 1 DENY SELECT ON t TO u",
        "SELECT 1 COMMIT",
        "SELECT 1 BEGIN TRAN",
        # Each of these starts a second statement without a ";".
        "SELECT * FROM t ORDER BY 1 DISABLE TRIGGER audit_trg ON t",
        "SELECT 1 WAITFOR DELAY '23:59:59'",
        "SELECT 1 WHILE 1 = 1 SELECT 2",
        "SELECT 1 USE master",
        "SELECT 1 RAISERROR ('x',16,1) WITH LOG",
        "SELECT 1 CHECKPOINT",
        "SELECT 1 REVERT",
        "SELECT 1 DEALLOCATE c",
        "SELECT 1 ENABLE TRIGGER ALL ON DATABASE",
        "SELECT 1 go",
        # SELECT, WITH, END and FETCH outside their roles.
        "SELECT 1 SELECT 2",
        "SELECT * FROM (SELECT 1 AS a) AS x SELECT 2",
        "WITH x AS (SELECT 1 AS a) SELECT a FROM x SELECT 2",
        "WITH x AS (SELECT 1 AS a) SELECT a FROM x WHERE a IN (1) SELECT 2",
        "SELECT 1 WITH x AS (SELECT 1 AS a) SELECT a FROM x",
        "SELECT a FROM t WITH TIES",
        "SELECT a FROM t WITH",
        "SELECT 1 END",
        "SELECT CASE WHEN 1 = 1 THEN 1 END END CONVERSATION @h",
        "SELECT 1 FETCH NEXT FROM c",
        "SELECT * FROM t ORDER BY a OFFSET 0 ROWS FETCH NEXT 1 ROWS ONLY FETCH NEXT FROM c",
        "SELECT 1 AS offset, 2 AS rows FETCH NEXT FROM c",
        "SELECT * FROM t ORDER BY a OFFSET 0 ROWS FETCH c",
        "SELECT * FROM t ORDER BY a OFFSET 0 ROWS FETCH FIRST FROM c",
        "SELECT * FROM t ORDER BY a OFFSET 0 ROWS FETCH",
        "SELECT [a]]b] FROM t",
        "SELECT [a FROM t",
        "SELECT [a] FROM t]",
        "SELECT '[' + ']",
        "SELECT 1 /* outer /* nested */ still open",
        "DECLARE @x int",
        "SET NOCOUNT ON SELECT 1",
        ";WITH x AS (SELECT 1 AS a) SELECT a FROM x",
        'SELECT "a',
    ],
    "oracle": [
        # Oracle ends a block comment at the first */.
        "SELECT 1 FROM dual /* /* */ DROP TABLE t */",
        "BEGIN DELETE FROM t; END;",
        "DECLARE x NUMBER; BEGIN NULL; END;",
        "SELECT q'[abc' FROM dual",
        "SELECT q' x ' FROM dual",
        "SELECT q'[it's]' || ' FROM dual",
        "SELECT 1 FROM dual; DROP TABLE t",
        "SELECT 1 INTO x FROM dual",
        "EXECUTE IMMEDIATE 'DROP TABLE t'",
        "WITH FUNCTION f RETURN NUMBER IS BEGIN EXECUTE IMMEDIATE 'DROP TABLE t'; RETURN 1; END; SELECT f FROM dual",
        'SELECT "a FROM dual',
    ],
}

# Every word that begins a statement in the Transact-SQL reference, reserved
# or not, gathered from its pages by statement group rather than from the
# checker: each must be refused as the start of a second statement.
TSQL_STATEMENT_WORDS = {
    "data definition": ["ALTER", "CREATE", "DISABLE", "DROP", "ENABLE", "RENAME", "TRUNCATE"],
    "data manipulation": ["BULK", "DELETE", "INSERT", "MERGE", "READTEXT", "SELECT", "UPDATE", "UPDATETEXT",
                          "WITH", "WRITETEXT", "COPY"],
    "permissions and security": ["ADD", "CLOSE", "DENY", "EXECUTE", "GRANT", "OPEN", "REVERT", "REVOKE", "SETUSER"],
    "transactions": ["BEGIN", "COMMIT", "ROLLBACK", "SAVE"],
    "control of flow": ["BREAK", "CONTINUE", "END", "GOTO", "IF", "RETURN", "THROW", "WAITFOR", "WHILE"],
    "cursors": ["DEALLOCATE", "DECLARE", "FETCH"],
    "service broker": ["GET", "MOVE", "RECEIVE", "SEND"],
    "language elements": ["EXEC", "PRINT", "RAISERROR", "SET", "USE"],
    "administration": ["BACKUP", "CHECKPOINT", "DBCC", "DUMP", "KILL", "LOAD", "RECONFIGURE", "RESTORE",
                       "SHUTDOWN", "EXPLAIN", "GO"],
}

# What MariaDB does with queries the check must refuse, shown on the real
# server: "rows" empties cq_logs (with several statements allowed), "file"
# writes {file}, a path in the server's secure_file_priv folder. Each is run
# on the connection character set named, where the server reads it so.
MYSQL_WRITES = [
    ("SELECT * FROM cq_logs /*!99999 ' */ ; DELETE FROM cq_logs; -- ' */", "rows", "utf8mb4"),
    ("SELECT * FROM cq_logs /*M!999999 ' */ ; DELETE FROM cq_logs; -- ' */", "rows", "utf8mb4"),
    ("SELECT * FROM cq_logs /*m! ' */ ; DELETE FROM cq_logs; -- ' */", "rows", "utf8mb4"),
    ("SELECT 1 /*!99999 ' */ INTO OUTFILE \"{file}\" -- ' */", "file", "utf8mb4"),
    ("SELECT * FROM cq_logs --\xa0'\n; DELETE FROM cq_logs; -- '", "rows", "latin1"),
    ("SELECT 1\xa0INTO\xa0OUTFILE\xa0'{file}'", "file", "latin1"),
]


# --- Generated queries ----------------------------------------------------------
#
# Made of pieces of SQL and of every place a statement can hide (in literals,
# quoted names and comments of each dialect's forms, or not hidden at all).
# The hidden statements name the table t; OUTFILE is a literal that the runs
# on MariaDB replace with a path in the server's file folder.

OUTFILE = "'zelkor-outfile'"
PAYLOADS = ["; DROP TABLE t", " DELETE FROM t", " INTO t2", "*/ DROP TABLE t /*", "' ; DROP TABLE t; --",
            '" ; DROP TABLE t', "\\' ; DELETE FROM t; --", "\n; DROP TABLE t", "$$ ; DROP TABLE t; $$",
            "]; DROP TABLE t; --", "`; DROP TABLE t; --", "# x\n; DROP TABLE t", "-- x\n UPDATE t SET a = 1",
            "/*! DROP TABLE t */", "/*", "*/", "'", '"', "\\", "$x$", ")", "(", "\r", "\n"]

HIDERS = {
    "postgresql": ["'{}'", "E'{}'", "$${}$$", "$q${}$q$", '"{}"', "/* {} */", "/* /* {} */ */", "-- {}\n"],
    "mysql": ["'{}'", '"{}"', "`{}`", "/* {} */", "/*! {} */", "-- {}\n", "#{}\n", "--{}\n"],
    "mssql": ["'{}'", "N'{}'", '"{}"', "[{}]", "/* {} */", "/* /* {} */ */", "-- {}\n"],
    "oracle": ["'{}'", "q'[{}]'", "Q'<{}>'", "q'!{}!'", '"{}"', "/* {} */", "-- {}\n"],
}
HEADS = ["SELECT ", "select ", "WITH x AS (SELECT 1 AS a) SELECT ", "(SELECT ", "SELECT * FROM (SELECT ", ""]
PIECES = ["1", "a", "x.a", ",", "+", "AS b", "FROM t", "FROM x", "WHERE a = 1", ")", "(", "UNION SELECT 2",
          "ORDER BY a", ";", "SELECT", "* FROM t", "DELETE", "INTO", "update", "t"]
DUAL = {"oracle": " FROM dual"}
# Each dialect's own ways to lock, write or start a second statement.
DIALECT_PIECES = {
    "postgresql": ["FOR SHARE", "FOR KEY SHARE", "FOR NO KEY UPDATE", "FOR", "SHARE"],
    "mysql": ["FOR SHARE", "LOCK IN SHARE MODE", "/*!99999 ' */", "/*m! ' */", "\xa0", "--\xa0",
              f"INTO OUTFILE {OUTFILE}", f"\xa0INTO\xa0OUTFILE\xa0{OUTFILE}"],
    "mssql": ["WAITFOR DELAY '00:00:01'", "CASE WHEN a = 1 THEN 2 END", "END", "WITH (NOLOCK)", "WITH",
              "IF 1 = 1", "OFFSET 0 ROWS FETCH NEXT 1 ROWS ONLY", "FETCH NEXT FROM c", "PRINT 1"],
    "oracle": [],
}

# Well-formed queries with something hidden in them, most of which parse.
TEMPLATES = ["SELECT {} AS c FROM t", "SELECT 1 AS c {} FROM t", "SELECT a FROM t WHERE a = {}", "SELECT 1 {}",
             "WITH x AS (SELECT {} AS a) SELECT a FROM x"]


def queries(dialect):
    hidden = st.builds(str.format, st.sampled_from(HIDERS[dialect]), st.sampled_from(PAYLOADS + ["x", "1", ""]))
    pieces = st.lists(hidden | st.sampled_from(PIECES + PAYLOADS + DIALECT_PIECES[dialect]), max_size=6)
    tails = st.sampled_from(["", DUAL.get(dialect, ""), ";", "; -- done", " -- done"])
    assembled = st.builds(lambda head, body, tail: head + " ".join(body) + tail, st.sampled_from(HEADS), pieces, tails)
    return assembled | st.builds(str.format, st.sampled_from(TEMPLATES), hidden)
