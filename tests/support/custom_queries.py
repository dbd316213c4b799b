"""Hand-written queries that validate_custom_query must accept or refuse, per
dialect.

Shared by the unit tests and by the runs on the real servers, which execute
every accepted PostgreSQL and MySQL query inside a READ ONLY transaction
against the table below; the comments and literals that hide a statement
name that table, so the server run also shows it is still there.
"""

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
        "SELECT * FROM cq_logs FOR NO KEY UPDATE",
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
