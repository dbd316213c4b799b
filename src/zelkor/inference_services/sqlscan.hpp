// SQL text read the way each dialect's lexer reads it: where string
// literals, quoted names and comments begin and end, and the words and
// symbols outside them. The builders use it to check hand-written queries,
// to find a query's own ORDER BY and to see where paging clauses would land.
#pragma once

#include <zelkor.hpp>

#include <cstring>

namespace sqlscan {

enum class Dialect { PostgreSQL, MySQL, MSSQL, Oracle };

inline bool is_ascii_letter(Py_UCS4 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool is_ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// Whether characters [start, end) spell `upper` in any letter case; ASCII
// only, as the servers match keywords.
inline bool word_is(int kind, const void* data, Py_ssize_t start, Py_ssize_t end, const char* upper) {
  const auto len = static_cast<Py_ssize_t>(std::strlen(upper));
  if (end - start != len) return false;
  for (Py_ssize_t i = 0; i < len; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, start + i);
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (c != static_cast<Py_UCS4>(upper[i])) return false;
  }
  return true;
}

// The first `n` characters of a str (all of it by default), read by index;
// 0 past the end.
class Chars {
  int kind_;
  const void* data_;
  Py_ssize_t n_;
  bool ascii_;

 public:
  explicit Chars(PyObject* s, Py_ssize_t n = -1)
      : kind_(PyUnicode_KIND(s)),
        data_(PyUnicode_DATA(s)),
        n_(n < 0 ? PyUnicode_GET_LENGTH(s) : n),
        ascii_(PyUnicode_IS_ASCII(s)) {}
  Py_ssize_t size() const { return n_; }
  // Whether [start, end) holds a character outside ASCII.
  bool non_ascii_in(Py_ssize_t start, Py_ssize_t end) const {
    if (ascii_) return false;
    for (Py_ssize_t i = start; i < end; ++i)
      if ((*this)[i] >= 0x80) return true;
    return false;
  }
  Py_UCS4 operator[](Py_ssize_t i) const { return i < n_ ? PyUnicode_READ(kind_, data_, i) : 0; }
  bool word_is(Py_ssize_t start, Py_ssize_t end, const char* upper) const {
    return sqlscan::word_is(kind_, data_, start, end, upper);
  }
  // Whether `a` directly followed by `b` occurs anywhere.
  bool holds_pair(Py_UCS4 a, Py_UCS4 b) const {
    if (kind_ == PyUnicode_1BYTE_KIND) {
      const auto* p = static_cast<const unsigned char*>(data_);
      const unsigned char* end = p + n_;
      while (const void* hit = std::memchr(p, static_cast<int>(a), static_cast<size_t>(end - p))) {
        p = static_cast<const unsigned char*>(hit) + 1;
        if (p < end && *p == b) return true;
      }
      return false;
    }
    for (Py_ssize_t i = 0; i + 1 < n_; ++i)
      if ((*this)[i] == a && (*this)[i + 1] == b) return true;
    return false;
  }
  bool holds(Py_UCS4 c) const {
    if (kind_ == PyUnicode_1BYTE_KIND)
      return c <= 0xff && std::memchr(data_, static_cast<int>(c), static_cast<size_t>(n_)) != nullptr;
    for (Py_ssize_t i = 0; i < n_; ++i)
      if ((*this)[i] == c) return true;
    return false;
  }
};

// One lexical unit outside comments and whitespace.
struct Token {
  enum Kind { Word, Number, Quoted, Symbol } kind;
  Py_ssize_t start, end;
};

// How a scan ended.
struct Scan {
  enum End { Clear, InComment, InQuoted } end = Clear;  // unterminated comment or quoted run
  // The text means two things to the servers: a plain literal held a
  // backslash, which PostgreSQL (standard_conforming_strings off) or MySQL
  // (without NO_BACKSLASH_ESCAPES) reads as an escape and the other setting
  // as a character; or, read as SQL, a MySQL executable comment does not end
  // at its first "*/", where a server that skips the body ends it.
  bool two_readings = false;
  bool executable_seen = false;  // MySQL: a /*! ... */, /*M! ... */ or /*m! ... */
  bool stopped = false;          // the visitor asked to stop
};

namespace detail {

inline bool is_space(Dialect d, Py_UCS4 c) {
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // PostgreSQL and MySQL take every other character as part of a name; for
  // the others a wider set of spaces splits words, which only ever finds
  // more of them.
  return c >= 0x80 && (d == Dialect::MSSQL || d == Dialect::Oracle) && Py_UNICODE_ISSPACE(c);
}

inline bool is_word_start(Dialect d, Py_UCS4 c) {
  if (is_ascii_letter(c) || c == '_') return true;
  if (c >= 0x80) return !is_space(d, c);
  switch (d) {
    case Dialect::PostgreSQL: return false;
    case Dialect::MySQL: return c == '$';
    case Dialect::MSSQL: return c == '@' || c == '#';
    case Dialect::Oracle: return c == '$' || c == '#';
  }
  return false;
}

inline bool is_word_char(Dialect d, Py_UCS4 c) {
  return is_word_start(d, c) || is_ascii_digit(c) || c == '$' || (d == Dialect::Oracle && c == '#');
}

// A line comment starting at i: "--" (MySQL: "-- " with a space or control
// character, or at the end, as MySQL requires; or "#").
inline bool line_comment_at(const Chars& s, Py_ssize_t i, Dialect d) {
  if (d == Dialect::MySQL) {
    if (s[i] == '#') return true;
    if (s[i] != '-' || s[i + 1] != '-') return false;
    const Py_UCS4 next = s[i + 2];
    return i + 2 >= s.size() || next <= ' ' || next == 0x7f;
  }
  return s[i] == '-' && s[i + 1] == '-';
}

// Past a line comment: at its first line break of either kind, the earliest
// place any of the servers ends it, so that nothing a server reads as SQL is
// passed over.
inline Py_ssize_t line_comment_end(const Chars& s, Py_ssize_t i) {
  while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
  return i;
}

// Past the block comment opening at i, or -1 when it is never closed.
// PostgreSQL and T-SQL nest these comments; MySQL and Oracle end one at the
// first "*/".
inline Py_ssize_t block_comment_end(const Chars& s, Py_ssize_t i, Dialect d) {
  const bool nested = d == Dialect::PostgreSQL || d == Dialect::MSSQL;
  int depth = 1;
  i += 2;
  while (i < s.size()) {
    if (nested && s[i] == '/' && s[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (s[i] == '*' && s[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return -1;
}

// MySQL runs the body of /*! ... */ (MariaDB also /*M! ... */), after an
// optional version number, unless the version is newer than the server's;
// MariaDB reads /*m! ... */ as a plain comment. Where that body starts, or -1.
inline Py_ssize_t executable_body(const Chars& s, Py_ssize_t i) {
  i += 2;
  if (s[i] == 'M' || s[i] == 'm') ++i;
  if (s[i] != '!') return -1;
  ++i;
  while (is_ascii_digit(s[i])) ++i;
  return i;
}

// Past the run quoted with `close` whose opening character is at i, or -1
// when it is never closed. A doubled `close` stands for itself; with
// `escapes`, a backslash takes the next character with it.
inline Py_ssize_t quoted_end(const Chars& s, Py_ssize_t i, Py_UCS4 close, bool escapes, bool& backslash) {
  ++i;
  while (i < s.size()) {
    const Py_UCS4 c = s[i];
    if (c == '\\') {
      backslash = true;
      i += escapes ? 2 : 1;
    } else if (c == close) {
      if (s[i + 1] != close) return i + 1;
      i += 2;
    } else {
      ++i;
    }
  }
  return -1;
}

// PostgreSQL's $tag$ ... $tag$ opening at i: past its end, -1 when it is
// never closed, or i itself when no dollar quote opens there ($1 is a
// parameter).
inline Py_ssize_t dollar_quote_end(const Chars& s, Py_ssize_t i) {
  Py_ssize_t j = i + 1;
  if (is_ascii_letter(s[j]) || s[j] == '_' || s[j] >= 0x80) {
    while (j < s.size() && (is_ascii_letter(s[j]) || is_ascii_digit(s[j]) || s[j] == '_' || s[j] >= 0x80)) ++j;
  }
  if (j >= s.size() || s[j] != '$') return i;
  const Py_ssize_t tag = j + 1 - i;
  for (Py_ssize_t k = j + 1; k + tag <= s.size(); ++k) {
    bool match = true;
    for (Py_ssize_t m = 0; match && m < tag; ++m) match = s[k + m] == s[i + m];
    if (match) return k + tag;
  }
  return -1;
}

// Oracle's q'<d> ... <d>' whose quote is at i: past its end, or -1 when it
// is never closed or has no delimiter.
inline Py_ssize_t q_quote_end(const Chars& s, Py_ssize_t i) {
  if (i + 1 >= s.size() || is_space(Dialect::Oracle, s[i + 1])) return -1;
  const Py_UCS4 open = s[i + 1];
  const Py_UCS4 close = open == '[' ? ']' : open == '(' ? ')' : open == '{' ? '}' : open == '<' ? '>' : open;
  for (Py_ssize_t k = i + 2; k + 1 < s.size(); ++k)
    if (s[k] == close && s[k + 1] == '\'') return k + 2;
  return -1;
}

}  // namespace detail

// Reads `s` as dialect `d` does and calls `visit(token)` for each token in
// order; `visit` returns false to stop. A plain literal is read as the
// server's default settings read it (PostgreSQL without backslash escapes,
// MySQL with them), and noted in two_readings when that matters. MySQL's
// executable comments are read as the SQL they hold, or with
// `executable_as_sql` false as the comments a server that skips them sees.
template <class Visit>
Scan scan(const Chars& s, Dialect d, Visit&& visit, bool executable_as_sql = true) {
  using namespace detail;
  Scan out;
  bool executable = false;      // MySQL: inside /*! ... */
  Py_ssize_t first_close = -1;  // where the comment reading ends that body
  const Py_ssize_t n = s.size();
  Py_ssize_t i = 0;
  auto quoted = [&](Py_ssize_t start, Py_ssize_t end) {
    if (end < 0) {
      out.end = Scan::InQuoted;
      return false;
    }
    i = end;
    return visit(Token{Token::Quoted, start, end});
  };
  while (i < n) {
    const Py_UCS4 c = s[i];
    if (is_space(d, c)) {
      ++i;
      continue;
    }
    if (line_comment_at(s, i, d)) {
      // Inside an executable body the servers need not agree on where it ends.
      out.two_readings |= executable;
      i = line_comment_end(s, i);
      continue;
    }
    if (c == '/' && s[i + 1] == '*') {
      if (d == Dialect::MySQL && !executable) {
        if (Py_ssize_t body = executable_body(s, i); body >= 0) {
          out.executable_seen = true;
          if (executable_as_sql) {
            executable = true;
            first_close = body;
            while (first_close + 1 < n && !(s[first_close] == '*' && s[first_close + 1] == '/')) ++first_close;
            i = body;
            continue;
          }
        }
      }
      out.two_readings |= executable;
      i = block_comment_end(s, i, d);
      if (i < 0) {
        out.end = Scan::InComment;
        return out;
      }
      continue;
    }
    if (executable && c == '*' && s[i + 1] == '/') {
      out.two_readings |= i != first_close;
      executable = false;
      i += 2;
      continue;
    }
    bool keep_going;
    bool backslash = false;
    if (is_word_start(d, c)) {
      const Py_ssize_t start = i;
      while (i < n && is_word_char(d, s[i])) ++i;
      if (s[i] == '\'' && d == Dialect::PostgreSQL && i - start == 1 && (c == 'E' || c == 'e')) {
        keep_going = quoted(start, quoted_end(s, i, '\'', true, backslash));
      } else if (s[i] == '\'' && d == Dialect::Oracle &&
                 (s.word_is(start, i, "Q") || s.word_is(start, i, "NQ"))) {
        keep_going = quoted(start, q_quote_end(s, i));
      } else {
        keep_going = visit(Token{Token::Word, start, i});
      }
    } else if (is_ascii_digit(c)) {
      const Py_ssize_t start = i;
      while (i < n && is_ascii_digit(s[i])) ++i;
      keep_going = visit(Token{Token::Number, start, i});
    } else if (c == '\'') {
      keep_going = quoted(i, quoted_end(s, i, '\'', d == Dialect::MySQL, backslash));
      if (d == Dialect::PostgreSQL || d == Dialect::MySQL) out.two_readings |= backslash;
    } else if (c == '"') {
      // MySQL's double-quoted strings (names only under ANSI_QUOTES) escape as its single-quoted ones.
      keep_going = quoted(i, quoted_end(s, i, '"', d == Dialect::MySQL, backslash));
      if (d == Dialect::MySQL) out.two_readings |= backslash;
    } else if (c == '`' && d == Dialect::MySQL) {
      keep_going = quoted(i, quoted_end(s, i, '`', false, backslash));
    } else if (c == '[' && d == Dialect::MSSQL) {
      keep_going = quoted(i, quoted_end(s, i, ']', false, backslash));
    } else if (Py_ssize_t end; c == '$' && d == Dialect::PostgreSQL && (end = dollar_quote_end(s, i)) != i) {
      keep_going = quoted(i, end);
    } else {
      keep_going = visit(Token{Token::Symbol, i, i + 1});
      ++i;
    }
    if (!keep_going) {
      out.stopped = out.end == Scan::Clear;
      return out;
    }
  }
  if (executable) out.end = Scan::InComment;
  return out;
}

// Whether the text ends inside a block comment that is never closed.
inline bool ends_in_block_comment(const Chars& s, Dialect d) {
  return scan(s, d, [](const Token&) { return true; }).end == Scan::InComment;
}

// Whether the query has an ORDER BY clause of its own, read as T-SQL:
// outside parentheses, bracketed or quoted names, string literals and
// comments.
inline bool has_top_level_order_by(PyObject* query) {
  const Chars s(query);
  int depth = 0;
  bool after_order = false;  // the last token at depth 0 was the word ORDER
  bool found = false;
  scan(s, Dialect::MSSQL, [&](const Token& t) {
    if (t.kind == Token::Symbol) {
      const Py_UCS4 c = s[t.start];
      if (c == '(') ++depth;
      else if (c == ')' && depth > 0) --depth;
      after_order = false;
    } else if (t.kind == Token::Quoted) {
      after_order = false;
    } else if (depth == 0) {
      found = after_order && s.word_is(t.start, t.end, "BY");
      after_order = s.word_is(t.start, t.end, "ORDER");
    }
    return !found;
  });
  return found;
}

// --- The check of hand-written queries --------------------------------------

// Words that write, change rights or run other code, refused anywhere
// outside literals, quoted names and comments. INTO covers SELECT ... INTO
// and MySQL's INTO OUTFILE / DUMPFILE.
inline constexpr const char* kWritingWords[] = {
    "INSERT", "UPDATE", "DELETE", "MERGE", "INTO", "DROP", "ALTER", "CREATE", "TRUNCATE",
    "GRANT", "REVOKE", "EXEC", "EXECUTE", "CALL", "DO", "COPY", "DECLARE", "SET",
};

// Every word that can begin a T-SQL statement, reserved or not, from the
// Transact-SQL reference (learn.microsoft.com/sql/t-sql): its Statements
// (data definition, data manipulation, permissions, service broker, session
// settings, backup and restore), Control-of-Flow Language, Cursors,
// Transactions, Language Elements and the DBCC, KILL and utility pages,
// plus DUMP and LOAD, old statements still reserved, and COPY, RENAME and
// EXPLAIN of the warehouse editions. T-SQL needs no ";" between statements,
// so a bare one of these after the query's first word starts a second
// statement, unless it stands in one of the roles a single SELECT gives it
// (see TsqlRoles). The words of kWritingWords are refused there too.
inline constexpr const char* kTsqlStatementWords[] = {
    "ADD", "ALTER", "BACKUP", "BEGIN", "BREAK", "BULK", "CHECKPOINT", "CLOSE", "COMMIT", "CONTINUE",
    "COPY", "CREATE", "DBCC", "DEALLOCATE", "DECLARE", "DELETE", "DENY", "DISABLE", "DROP", "DUMP",
    "ENABLE", "END", "EXEC", "EXECUTE", "EXPLAIN", "FETCH", "GET", "GO", "GOTO", "GRANT",
    "IF", "INSERT", "KILL", "LOAD", "MERGE", "MOVE", "OPEN", "PRINT", "RAISERROR", "READTEXT",
    "RECEIVE", "RECONFIGURE", "RENAME", "RESTORE", "RETURN", "REVERT", "REVOKE", "ROLLBACK", "SAVE", "SELECT",
    "SEND", "SET", "SETUSER", "SHUTDOWN", "THROW", "TRUNCATE", "UPDATE", "UPDATETEXT", "USE", "WAITFOR",
    "WHILE", "WITH", "WRITETEXT",
};
inline constexpr const char* kQueryStarts[] = {"SELECT", "WITH", "VALUES"};
// PostgreSQL and MySQL: FOR followed by one of these locks the rows it reads
// (FOR UPDATE, FOR NO KEY UPDATE, FOR SHARE, FOR KEY SHARE).
inline constexpr const char* kLockingAfterFor[] = {"UPDATE", "NO", "SHARE", "KEY"};

template <size_t N>
bool is_any_of(const Chars& s, const Token& t, const char* const (&words)[N]) {
  if (t.kind != Token::Word) return false;
  Py_UCS4 first = s[t.start];
  if (first >= 'a' && first <= 'z') first -= 'a' - 'A';
  // The first letter rules out most of a long table before a full comparison.
  for (const char* w : words)
    if (static_cast<Py_UCS4>(w[0]) == first && s.word_is(t.start, t.end, w)) return true;
  return false;
}

// T-SQL: whether each statement word after the first stands in a role of a
// single query. The roles:
// - SELECT first in a parenthesis, after UNION, INTERSECT or EXCEPT (with
//   ALL), or as the main query after a leading WITH's common table
//   expressions (at depth 0 after their closing ")");
// - WITH before "(" (a table hint such as WITH (NOLOCK)), or before TIES
//   once TOP has been seen;
// - END closing a CASE;
// - FETCH after OFFSET ... ROWS (or ROW), then FIRST or NEXT and a row
//   count, as the builder's own paging writes it (a cursor's FETCH names
//   FROM or the cursor there).
class TsqlRoles {
  const Chars& s_;
  int depth_ = 0;
  int open_cases_ = 0;
  bool cte_head_ = false;      // the query began with WITH
  bool main_query_ = false;    // the SELECT at depth 0 has been seen
  bool after_set_op_ = false;  // the last words were UNION/INTERSECT/EXCEPT [ALL]
  bool offset_ = false;        // OFFSET seen, its FETCH not yet
  bool top_ = false;
  bool with_ = false;  // the last token was a WITH that needs "(" or TIES next
  int fetch_ = 0;      // tokens of a paging FETCH still to check: FIRST/NEXT, then the count
  Token last_{Token::Symbol, 0, 0};

  bool last_is(Py_UCS4 symbol) const { return last_.kind == Token::Symbol && s_[last_.start] == symbol; }
  bool last_is(const char* word) const {
    return last_.kind == Token::Word && s_.word_is(last_.start, last_.end, word);
  }
  bool is(const Token& t, const char* word) const { return t.kind == Token::Word && s_.word_is(t.start, t.end, word); }

  bool statement_word_in_role(const Token& t) {
    if (is(t, "SELECT")) {
      if (last_is('(') || after_set_op_) return true;
      if (!cte_head_ || main_query_ || depth_ != 0 || !last_is(')')) return false;
      main_query_ = true;
      return true;
    }
    if (is(t, "WITH")) {
      with_ = true;
      return true;
    }
    if (is(t, "END")) {
      if (open_cases_ == 0) return false;
      --open_cases_;
      return true;
    }
    if (is(t, "FETCH")) {
      if (!offset_ || !(last_is("ROWS") || last_is("ROW"))) return false;
      offset_ = false;
      fetch_ = 2;
      return true;
    }
    return false;
  }

 public:
  explicit TsqlRoles(const Chars& s) : s_(s) {}

  void first(const Token& t) {
    cte_head_ = is(t, "WITH");
    main_query_ = is(t, "SELECT");
    if (t.kind == Token::Symbol && s_[t.start] == '(') ++depth_;
    last_ = t;
  }
  // Whether `t` may follow what came before in one query.
  bool operator()(const Token& t) {
    if (with_) {
      with_ = false;
      if (!((t.kind == Token::Symbol && s_[t.start] == '(') || (top_ && is(t, "TIES")))) return false;
    }
    if (fetch_ == 2 && !(is(t, "FIRST") || is(t, "NEXT"))) return false;
    if (fetch_ == 1 && (is(t, "FROM") || is(t, "GLOBAL"))) return false;
    if (fetch_ > 0) --fetch_;
    if (is_any_of(s_, t, kTsqlStatementWords) && !statement_word_in_role(t)) return false;
    const bool set_op = is(t, "UNION") || is(t, "INTERSECT") || is(t, "EXCEPT");
    after_set_op_ = set_op || (after_set_op_ && is(t, "ALL"));
    if (is(t, "CASE")) ++open_cases_;
    else if (is(t, "OFFSET")) offset_ = true;
    else if (is(t, "TOP")) top_ = true;
    else if (t.kind == Token::Symbol && s_[t.start] == '(') ++depth_;
    else if (t.kind == Token::Symbol && s_[t.start] == ')' && depth_ > 0) --depth_;
    last_ = t;
    return true;
  }
  // A WITH or FETCH at the end waits for what never comes.
  bool complete() const { return !with_ && fetch_ == 0; }
};

class ReadOnlyQuery {
  const Chars& s_;
  Dialect d_;
  bool started_ = false;
  bool ended_ = false;  // past the statement's ";"
  bool after_for_ = false;
  Py_ssize_t read_to_ = 0;  // the end of the last token
  TsqlRoles tsql_;

  bool starts_query(const Token& t) const {
    if (t.kind == Token::Symbol) return s_[t.start] == '(';
    return is_any_of(s_, t, kQueryStarts) || (d_ == Dialect::PostgreSQL && s_.word_is(t.start, t.end, "TABLE"));
  }
  // MySQL: the scanner reads characters and the server the connection's
  // bytes, which can split them otherwise (0xA0 is a space in latin1), so
  // only ASCII may stand outside literals and quoted names.
  bool plain_up_to(const Token& t) const {
    return d_ != Dialect::MySQL ||
           !s_.non_ascii_in(read_to_, t.kind == Token::Quoted ? t.start : t.end);
  }
  bool locks(const Token& t) const {
    if (d_ == Dialect::MySQL && t.kind == Token::Word && s_.word_is(t.start, t.end, "LOCK")) return true;
    return after_for_ && is_any_of(s_, t, kLockingAfterFor);
  }

 public:
  ReadOnlyQuery(const Chars& s, Dialect d) : s_(s), d_(d), tsql_(s) {}

  bool operator()(const Token& t) {
    if (ended_ || !plain_up_to(t)) return false;
    read_to_ = t.end;
    if (is_any_of(s_, t, kWritingWords)) return false;
    if (!started_) {
      started_ = true;
      if (d_ == Dialect::MSSQL) tsql_.first(t);
      return starts_query(t);
    }
    if (d_ == Dialect::PostgreSQL || d_ == Dialect::MySQL) {
      if (locks(t)) return false;
      after_for_ = t.kind == Token::Word && s_.word_is(t.start, t.end, "FOR");
    }
    if (d_ == Dialect::MSSQL && !tsql_(t)) return false;
    if (t.kind == Token::Symbol && s_[t.start] == ';') ended_ = true;
    return true;
  }
  // Whether the text read so far makes one complete query.
  bool complete() const {
    return started_ && tsql_.complete() && (d_ != Dialect::MySQL || !s_.non_ascii_in(read_to_, s_.size()));
  }
};

// Whether `query` is one read-only statement as dialect `d` reads it: it
// starts as a query does, holds no writing word, no locking clause and
// nothing after its ";" but comments, leaves no literal, name or comment
// open, and means the same under every setting of how backslashes are read.
// On MySQL it holds only ASCII outside literals and quoted names and passes
// with its executable comments read both as SQL and as comments; on T-SQL
// no statement word stands outside its roles in a single query.
inline bool is_one_read_only_query(PyObject* query, Dialect d) {
  const Chars s(query);
  bool executable = false;
  auto passes = [&](bool executable_as_sql) {
    ReadOnlyQuery check(s, d);
    const Scan r = scan(s, d, check, executable_as_sql);
    executable |= r.executable_seen;
    return !r.stopped && r.end == Scan::Clear && !r.two_readings && check.complete();
  };
  return passes(true) && (!executable || passes(false));
}

}  // namespace sqlscan
