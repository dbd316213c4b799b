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

 public:
  explicit Chars(PyObject* s, Py_ssize_t n = -1)
      : kind_(PyUnicode_KIND(s)), data_(PyUnicode_DATA(s)), n_(n < 0 ? PyUnicode_GET_LENGTH(s) : n) {}
  Py_ssize_t size() const { return n_; }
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
  // A plain literal held a backslash, which PostgreSQL (standard_conforming_strings
  // off) or MySQL (without NO_BACKSLASH_ESCAPES) reads as an escape and the
  // other setting as a character: the text means two things.
  bool two_readings = false;
  bool stopped = false;  // the visitor asked to stop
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
// optional version number: where that body starts, or -1.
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
// MySQL with them), and noted in two_readings when that matters.
template <class Visit>
Scan scan(const Chars& s, Dialect d, Visit&& visit) {
  using namespace detail;
  Scan out;
  bool executable = false;  // MySQL: inside /*! ... */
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
      i = line_comment_end(s, i);
      continue;
    }
    if (c == '/' && s[i + 1] == '*') {
      if (d == Dialect::MySQL) {
        if (Py_ssize_t body = executable_body(s, i); body >= 0) {
          executable = true;
          i = body;
          continue;
        }
      }
      i = block_comment_end(s, i, d);
      if (i < 0) {
        out.end = Scan::InComment;
        return out;
      }
      continue;
    }
    if (executable && c == '*' && s[i + 1] == '/') {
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
// T-SQL needs no ";" between statements, so these reserved words can only
// stand bare at the start of a second one: statements that change data,
// files, rights, sessions, transactions or the server itself.
inline constexpr const char* kTsqlStatementWords[] = {
    "BACKUP", "RESTORE", "SHUTDOWN", "KILL", "DBCC", "RECONFIGURE", "DENY",
    "WRITETEXT", "UPDATETEXT", "BEGIN", "COMMIT", "ROLLBACK", "SAVE", "SETUSER",
};
inline constexpr const char* kQueryStarts[] = {"SELECT", "WITH", "VALUES"};

class ReadOnlyQuery {
  const Chars& s_;
  Dialect d_;
  bool started_ = false;
  bool ended_ = false;  // past the statement's ";"

  template <size_t N>
  bool any_of(const Token& t, const char* const (&words)[N]) const {
    for (const char* w : words)
      if (s_.word_is(t.start, t.end, w)) return true;
    return false;
  }
  bool starts_query(const Token& t) const {
    if (t.kind == Token::Symbol) return s_[t.start] == '(';
    return t.kind == Token::Word &&
           (any_of(t, kQueryStarts) || (d_ == Dialect::PostgreSQL && s_.word_is(t.start, t.end, "TABLE")));
  }

 public:
  ReadOnlyQuery(const Chars& s, Dialect d) : s_(s), d_(d) {}
  bool started() const { return started_; }

  bool operator()(const Token& t) {
    if (ended_) return false;
    if (!started_) {
      started_ = true;
      if (!starts_query(t)) return false;
    }
    if (t.kind == Token::Word &&
        (any_of(t, kWritingWords) || (d_ == Dialect::MSSQL && any_of(t, kTsqlStatementWords))))
      return false;
    if (t.kind == Token::Symbol && s_[t.start] == ';') ended_ = true;
    return true;
  }
};

// Whether `query` is one read-only statement as dialect `d` reads it: it
// starts as a query does, holds no writing word and nothing after its ";"
// but comments, leaves no literal, name or comment open, and means the same
// under every setting of how backslashes are read.
inline bool is_one_read_only_query(PyObject* query, Dialect d) {
  const Chars s(query);
  ReadOnlyQuery check(s, d);
  const Scan r = scan(s, d, check);
  return !r.stopped && r.end == Scan::Clear && !r.two_readings && check.started();
}

}  // namespace sqlscan
