// zelkor.inference_services.dialectory: parameterised SQL over the tables into
// which inference services log their requests, for five dialects.
//
// Values only ever travel as bound parameters (":filter_value_<n>"); the
// identifiers, sort directions and paging numbers that do enter the text are
// quoted or checked first.
#include <zelkor.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sqlscan.hpp"

using namespace zk;
using sqlscan::Dialect;
using sqlscan::is_ascii_digit;
using sqlscan::is_ascii_letter;
using sqlscan::word_is;



namespace {

Name n_identifier_quote{"identifier_quote"};
Name n_supports_limit_offset{"supports_limit_offset"};
Name n_use_ilike{"use_ilike"};
Name n_count{"count"};
Name n_quote_identifier{"quote_identifier"};
Name n_get_operator{"get_operator"};
Name n_add_pagination{"add_pagination"};
Name n_validate_custom_query{"validate_custom_query"};
Name n_init{"__init__"};
Name n_column_name{"column_name"};
Name n_match_type{"match_type"};
Name n_match_value{"match_value"};
Name n_order_type{"order_type"};
Name n_get{"get"};
Name n_builders{"_builders"};
// Read at each use, as the module's body would.
ModuleGlobal match_type_enum{"InferenceDatabaseRecordsMatchType"};
ModuleGlobal sorting_record{"InferenceDatabaseRecordsSorting"};

// The match-type members in the order of the operator table, and their texts.
Name n_members[] = {Name{"eq"}, Name{"ne"}, Name{"gt"}, Name{"lt"}, Name{"gte"}, Name{"lte"}, Name{"like"}};
Name s_operators[] = {Name{"="}, Name{"!="}, Name{">"}, Name{"<"}, Name{">="}, Name{"<="}, Name{"LIKE"}};
constexpr size_t kLike = std::size(s_operators) - 1;

// "filter_value_<n>", written directly, since a formatted string costs ten
// times as much and a build may hold thousands of filters.
Ref param_name(Py_ssize_t index) {
  static constexpr char kPrefix[] = "filter_value_";
  char text[sizeof kPrefix + 20];
  std::memcpy(text, kPrefix, sizeof kPrefix - 1);
  char* end = std::to_chars(text + sizeof kPrefix - 1, text + sizeof text, index).ptr;
  return own(PyUnicode_FromStringAndSize(text, end - text));
}

// The names of the first filters, interned as a literal key is, each made
// when a build first needs it and kept for the process: a few tens of KB at
// most, so that builds of many filters do not make them again.
constexpr Py_ssize_t kParamNames = 1024;
PyObject* param_names[kParamNames];

// The name of the filter at `index`: from the table, or made into `made`.
ZK_HOT_INLINE PyObject* param_name_at(Py_ssize_t index, Ref& made) {
  if (index >= kParamNames) return (made = param_name(index)).get();
  if (PyObject* name = param_names[index]) return name;
  PyObject* name = param_name(index).release();
  PyUnicode_InternInPlace(&name);
  return param_names[index] = name;
}

Name s_empty{""};
Name s_double_quote{"\""};
Name s_backtick{"`"};
Name s_open_bracket{"["};
Name s_close_bracket{"]"};
Name s_single_quote{"'"};
Name s_single_quote2{"''"};
Name s_backslash{"\\"};
Name s_backslash2{"\\\\"};

const Param self_only[] = {{"self"}};

// ---------------------------------------------------------------------------
// Identifiers
// ---------------------------------------------------------------------------

// A name written bare must be a plain identifier: a letter, then letters,
// digits, _, $ or #, in dot-separated parts. ASCII only: a server converting
// to its own character set may map other letters onto punctuation.
void check_bare_identifier(PyObject* identifier) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(identifier);
  const int kind = PyUnicode_KIND(identifier);
  const void* data = PyUnicode_DATA(identifier);
  bool ok = n > 0;
  bool part_start = true;
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (part_start) {
      ok = is_ascii_letter(c);
      part_start = false;
    } else if (c == '.') {
      part_start = true;
    } else {
      ok = is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '$' || c == '#';
    }
  }
  if (!ok || part_start)
    raise(PyExc_ValueError,
          "Identifier %R cannot be written unquoted: it must be a plain SQL identifier (a letter, then letters, "
          "digits, _, $ or #, in dot-separated parts)",
          identifier);
}

// What one pass over an identifier finds: a NUL, a colon, the closing quote.
struct Scan {
  bool nul = false, colon = false, quote = false;
};
template <class Char>
Scan scan_chars(const Char* p, Py_ssize_t n, Py_UCS4 close) {
  Scan found;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = p[i];
    found.nul |= c == 0;
    found.colon |= c == ':';
    found.quote |= c == close;
  }
  return found;
}
// Whether any byte of w is 0, ':' or q, eight bytes at a time.
ZK_HOT_INLINE bool holds_any(std::uint64_t w, std::uint64_t q) {
  constexpr std::uint64_t lo = 0x0101010101010101ull, hi = 0x8080808080808080ull, colon = lo * ':';
  const auto zero_byte = [](std::uint64_t v) { return (v - lo) & ~v & hi; };
  return (zero_byte(w) | zero_byte(w ^ colon) | zero_byte(w ^ q)) != 0;
}
// Whether a one-byte text of n > 0 characters holds none of NUL, ':' and
// `close`: the common identifier, told apart a word at a time, each word
// read from within the text (the last overlapping the one before); any
// find is then placed by the character scan.
ZK_HOT_INLINE bool plain_bytes(const Py_UCS1* p, Py_ssize_t n, Py_UCS4 close) {
  constexpr std::uint64_t lo = 0x0101010101010101ull;
  // A closing character beyond one byte cannot occur: NUL stands in for it.
  const std::uint64_t q = lo * (close < 256 ? close : 0);
  std::uint64_t w;
  if (n >= 8) {
    for (Py_ssize_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (holds_any(w, q)) return false;
    }
    std::memcpy(&w, p + n - 8, 8);
    return !holds_any(w, q);
  }
  if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return !holds_any(head | std::uint64_t{tail} << 32, q);
  }
  // One to three characters: the first, the middle and the last, the word
  // filled with copies of the first.
  w = (lo * p[0] & ~std::uint64_t{0xffff}) | p[n / 2] | std::uint64_t{p[n - 1]} << 8;
  return !holds_any(w, q);
}
Scan scan_identifier(PyObject* identifier, Py_UCS4 close) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(identifier);
  switch (PyUnicode_KIND(identifier)) {
    case PyUnicode_1BYTE_KIND:
      if (n > 0 && plain_bytes(PyUnicode_1BYTE_DATA(identifier), n, close)) return Scan{};
      return scan_chars(PyUnicode_1BYTE_DATA(identifier), n, close);
    case PyUnicode_2BYTE_KIND: return scan_chars(PyUnicode_2BYTE_DATA(identifier), n, close);
    default: return scan_chars(PyUnicode_4BYTE_DATA(identifier), n, close);
  }
}

// Every dialect's common case, decided in one look: a one-byte identifier
// with nothing to refuse or double, between two copies of a one-character
// ASCII quote. False where the full rules below must decide.
ZK_HOT_INLINE bool quote_plainly(Text& t, PyObject* quote, PyObject* identifier) {
#if PY_VERSION_HEX < 0x030C0000
  // Before 3.12 a str may not be ready yet; the full rules make it so.
  if (!PyUnicode_IS_READY(quote) || !PyUnicode_IS_READY(identifier)) return false;
#endif
  if (PyUnicode_GET_LENGTH(quote) != 1 || PyUnicode_KIND(quote) != PyUnicode_1BYTE_KIND ||
      PyUnicode_KIND(identifier) != PyUnicode_1BYTE_KIND || PyUnicode_GET_LENGTH(identifier) == 0)
    return false;
  const Py_UCS1 q = PyUnicode_1BYTE_DATA(quote)[0];
  if (q >= 128 || q == '[' ||
      !plain_bytes(PyUnicode_1BYTE_DATA(identifier), PyUnicode_GET_LENGTH(identifier), q))
    return false;
  t.add_between(static_cast<char>(q), identifier, static_cast<char>(q));
  return true;
}

// quote_identifier(identifier) by the full rules, written into `t`.
ZK_NOINLINE void quote_fully(Text& t, PyObject* quote, PyObject* identifier) {
  // No dialect has an empty name, and the drivers pass the text on as a C
  // string, which a NUL would cut short.
  if (PyUnicode_GET_LENGTH(identifier) == 0)
    raise(PyExc_ValueError, "Identifier %R cannot be written: it is empty", identifier);
  // An opening bracket closes with "]", the one character doubled inside.
  const Py_ssize_t quote_len = PyUnicode_GET_LENGTH(quote);
  const Py_UCS4 open = quote_len == 1 ? PyUnicode_READ_CHAR(quote, 0) : 0;
  const bool bracket = quote_len == 1 && open == '[';
  PyObject* inner_quote = bracket ? s_close_bracket.get() : quote;
  // A quote of one character is looked for in the same pass; a longer one
  // (no dialect's, but a user's may be) by a search of its own.
  const bool single = PyUnicode_GET_LENGTH(inner_quote) == 1;
  const Py_UCS4 close = single ? PyUnicode_READ_CHAR(inner_quote, 0) : 0;
  const Scan found = scan_identifier(identifier, close);
  if (found.nul) raise(PyExc_ValueError, "Identifier %R cannot be written: it holds a NUL character", identifier);
  if (quote_len == 0) {
    check_bare_identifier(identifier);
    t.add(identifier);
    return;
  }
  // The caller binds parameters written as ':name', and a binder finds
  // them inside quoted names too: a colon there would let a bound value
  // into the statement's text.
  if (found.colon)
    raise(PyExc_ValueError, "Identifier %R cannot be written: a ':' in it would be read as a bound parameter",
          identifier);
  bool doubles = found.quote;
  if (!single) {
    const Py_ssize_t at = PyUnicode_Find(identifier, inner_quote, 0, PyUnicode_GET_LENGTH(identifier), 1);
    if (at == -2) fail();
    doubles = at >= 0;
  }
  // Every dialect's case: one ASCII character on each side.
  if (!doubles && quote_len == 1 && single && open < 128 && close < 128) {
    t.add_between(static_cast<char>(open), identifier, static_cast<char>(close));
    return;
  }
  t.add(quote);
  if (!doubles) {
    t.add(identifier);
  } else {
    Ref doubled = own(PyUnicode_Concat(inner_quote, inner_quote));
    t.add(own(PyUnicode_Replace(identifier, inner_quote, doubled.get(), -1)));
  }
  t.add(inner_quote);
}

// quote_identifier(identifier) for the text of identifier_quote, written
// into `t`.
ZK_HOT_INLINE void quote_with(Text& t, PyObject* quote, PyObject* identifier) {
  if (!quote_plainly(t, quote, identifier)) quote_fully(t, quote, identifier);
}


// ---------------------------------------------------------------------------
// Operators
// ---------------------------------------------------------------------------

// The seven members, remembered per version of the enumeration.
Name* const kMatchMemberNames[] = {&n_members[0], &n_members[1], &n_members[2], &n_members[3],
                              &n_members[4], &n_members[5], &n_members[6]};
static_assert(std::size(kMatchMemberNames) == std::size(s_operators));
ClassAttrCache<std::size(kMatchMemberNames)> match_members{kMatchMemberNames};

// Whether a dict of these members runs no code while it is built and while
// an identical key is looked up: str's own hash and comparison.
bool str_keyed(PyObject* const* members) {
  // The members share one class, as a rule: each class is checked once.
  PyTypeObject* checked = nullptr;
  for (size_t i = 0; i < std::size(s_operators); ++i) {
    PyTypeObject* t = Py_TYPE(members[i]);
    if (t == checked) continue;
    if (!PyType_FastSubclass(t, Py_TPFLAGS_UNICODE_SUBCLASS) || t->tp_hash != PyUnicode_Type.tp_hash ||
        t->tp_richcompare != PyUnicode_Type.tp_richcompare)
      return false;
    checked = t;
  }
  return true;
}

// Whether two strs hold the same text (what str's == says).
bool same_text(PyObject* a, PyObject* b) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  const int kind = PyUnicode_KIND(a);
  return n == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
         (n == 0 || (PyUnicode_READ(kind, PyUnicode_DATA(a), 0) == PyUnicode_READ(kind, PyUnicode_DATA(b), 0) &&
                     std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * kind) == 0));
}

// The last member of the same text as members[i]: the one whose operator
// the table keeps for a key identical to members[i].
size_t last_of_same_text(PyObject* const* members, size_t i) {
  size_t last = i;
  for (size_t j = i + 1; j < std::size(s_operators); ++j)
    if (same_text(members[j], members[i])) last = j;
  return last;
}

// The same for the members match_members remembers, worked out once for each
// set it learns: a str's text never changes, so it holds while they do.
size_t remembered_last_of_same_text(PyObject* const* members, size_t i) {
  static unsigned generation = 0;
  static size_t last[std::size(s_operators)];
  if (generation != match_members.generation()) {
    for (size_t k = 0; k < std::size(last); ++k) last[k] = last_of_same_text(members, k);
    generation = match_members.generation();
  }
  return last[i];
}

using LastOfSameText = size_t (*)(PyObject* const* members, size_t i);

// The entry of {members[0]: "=", ..., members[6]: "LIKE"} for match_type.
Ref table_entry(PyObject* const* members, PyObject* match_type, LastOfSameText last_of) {
  // Where the dict runs no code, a key identical to a member finds the
  // value of the last member of its text.
  if (str_keyed(members))
    for (size_t i = 0; i < std::size(s_operators); ++i)
      if (members[i] == match_type) return ref(s_operators[last_of(members, i)]);
  // Hashing and comparing the keys may run code that drops the members
  // from their class: all are held before the first is hashed.
  Ref held[std::size(s_operators)];
  for (size_t i = 0; i < std::size(held); ++i) held[i] = ref(members[i]);
  Ref table = own(PyDict_New());
  for (size_t i = 0; i < std::size(held); ++i) check(PyDict_SetItem(table.get(), held[i].get(), s_operators[i]));
  return getitem(table.get(), match_type);
}

// get_operator's body: the table of the members as the class gives them now.
Ref operator_text(PyObject* globals, PyObject* match_type) {
  Ref cls = match_type_enum.read(globals);
  if (PyObject* const* members = match_members.plain(cls.get()))
    return table_entry(members, match_type, remembered_last_of_same_text);
  Ref members[std::size(s_operators)];
  PyObject* raw[std::size(s_operators)];
  for (size_t i = 0; i < std::size(raw); ++i) raw[i] = (members[i] = class_getattr(cls.get(), n_members[i])).get();
  return table_entry(raw, match_type, last_of_same_text);
}

// The builder's methods and attributes that a build looks up again and
// again; what each class gives for them is learnt once per class version,
// and the instance attributes are read at every use.
enum BuilderName : size_t { kQuoteIdentifier, kGetOperator, kAddPagination, kIdentifierQuote, kUseIlike, kSupportsLimitOffset };
Name* const kBuilderNames[] = {&n_quote_identifier, &n_get_operator,  &n_add_pagination,
                               &n_identifier_quote, &n_use_ilike, &n_supports_limit_offset};
ClassFacts<std::size(kBuilderNames)> builder_classes{kBuilderNames};
using BuilderSeen = decltype(builder_classes)::Seen;

// The record fields a build reads, learnt the same way for each record class.
enum RecordName : size_t { kColumnName, kMatchType, kMatchValue, kOrderType };
Name* const kRecordNames[] = {&n_column_name, &n_match_type, &n_match_value, &n_order_type};
ClassFacts<std::size(kRecordNames)> record_classes{kRecordNames};
using RecordSeen = decltype(record_classes)::Seen;

// One record of a build: its class seen once, its fields read at each use.
struct Record {
  PyObject* obj;
  RecordSeen seen = record_classes.see(obj);
  ZK_HOT_INLINE Ref operator[](RecordName k) const { return record_classes.attribute(seen, obj, k); }
};

// ---------------------------------------------------------------------------
// Paging
// ---------------------------------------------------------------------------

// The truth of self.supports_limit_offset.
bool supports_limit_offset(const BuilderSeen& seen, PyObject* self) {
  return truth(builder_classes.attribute(seen, self, kSupportsLimitOffset).get());
}

// A negative bound pages nothing sensible: the servers refuse it with
// errors of their own, and the ROWNUM wrapper would return the wrong rows.
bool is_negative(PyObject* bound) {
  int overflow = 0;
  const long long v = int_value(bound, overflow);
  return overflow < 0 || (overflow == 0 && v < 0);
}
void check_bounds(PyObject* limit, PyObject* offset) {
  if (limit != Py_None && is_negative(limit)) raise(PyExc_ValueError, "limit must not be negative, got %S", limit);
  if (offset != Py_None && is_negative(offset))
    raise(PyExc_ValueError, "offset must not be negative, got %S", offset);
}

constexpr const char* kOpenComment =
    "The query ends inside a /* ... */ comment that is never closed: what paging adds would be part of it";

void refuse_open_comment(const sqlscan::Chars& query, Dialect d) {
  if (query.holds_pair('/', '*') && sqlscan::ends_in_block_comment(query, d))
    raise_text(PyExc_ValueError, kOpenComment);
}

// `text` is fresh: a query of `query_len` characters, then what paging
// added, which starts with a space. After a line comment that space becomes
// a line break, or the clauses would be part of the comment and page
// nothing; the marker is looked for anywhere, which costs a line break at
// worst.
void keep_paging_out_of_comments(PyObject* text, Py_ssize_t query_len, Dialect d) {
  const sqlscan::Chars query(text, query_len);
  refuse_open_comment(query, d);
  if (query.holds_pair('-', '-') || (d == Dialect::MySQL && query.holds('#')))
    check(PyUnicode_WriteChar(text, query_len, '\n'));
}

// " LIMIT <limit>" and " OFFSET <offset>", each when given.
void limit_offset_pieces(Text& t, PyObject* limit, PyObject* offset) {
  if (limit != Py_None) {
    t.lit(" LIMIT ");
    t.integer(limit);
  }
  if (offset != Py_None) {
    t.lit(" OFFSET ");
    t.integer(offset);
  }
}

void base_paging_pieces(Text& t, const BuilderSeen& seen, PyObject* self, PyObject* limit, PyObject* offset) {
  check_bounds(limit, offset);
  if (!supports_limit_offset(seen, self)) return;
  limit_offset_pieces(t, limit, offset);
}

// MySQL and MariaDB reject OFFSET without LIMIT; their documented way to say
// "all rows from an offset" is the largest LIMIT.
void mysql_paging_pieces(Text& t, const BuilderSeen& seen, PyObject* self, PyObject* limit, PyObject* offset) {
  check_bounds(limit, offset);
  if (!supports_limit_offset(seen, self)) return;
  if (limit == Py_None && offset != Py_None) {
    t.lit(" LIMIT 18446744073709551615 OFFSET ");
    t.integer(offset);
    return;
  }
  limit_offset_pieces(t, limit, offset);
}

using PagingPieces = void (*)(Text&, const BuilderSeen&, PyObject* self, PyObject* limit, PyObject* offset);

// The query that `t` holds with what Pieces adds, as add_pagination returns it.
template <PagingPieces Pieces, Dialect D>
Ref paged(Text& t, const BuilderSeen& seen, PyObject* self, PyObject* limit, PyObject* offset) {
  const Py_ssize_t query_len = t.length();
  Pieces(t, seen, self, limit, offset);
  Ref out = t.join();
  if (t.length() > query_len) keep_paging_out_of_comments(out.get(), query_len, D);
  return out;
}

// T-SQL pages with OFFSET ... ROWS [FETCH NEXT ... ROWS ONLY], which it
// allows only after ORDER BY, and FETCH only after OFFSET.
Ref mssql_paged_query(PyObject* query, PyObject* limit, PyObject* offset) {
  check_bounds(limit, offset);
  if (limit == Py_None && offset == Py_None) return ref(query);
  Text t;
  t.add(query);
  if (!sqlscan::has_top_level_order_by(query)) t.lit(" ORDER BY (SELECT NULL)");
  t.lit(" OFFSET ");
  if (offset != Py_None) t.integer(offset);
  else t.lit("0");
  t.lit(" ROWS");
  if (limit != Py_None) {
    t.lit(" FETCH NEXT ");
    t.integer(limit);
    t.lit(" ROWS ONLY");
  }
  Ref out = t.join();
  keep_paging_out_of_comments(out.get(), PyUnicode_GET_LENGTH(query), Dialect::MSSQL);
  return out;
}

// Oracle and Tibero number the sorted rows with ROWNUM inside a wrapper; a
// missing limit drops the upper bound, a missing offset counts from 0. The
// wrapper's lines after the query start on lines of their own, so a
// trailing line comment ends before them.
Ref oracle_paged_query(PyObject* query, PyObject* limit, PyObject* offset) {
  check_bounds(limit, offset);
  if (limit == Py_None && offset == Py_None) return ref(query);
  refuse_open_comment(sqlscan::Chars(query), Dialect::Oracle);
  Ref zero;
  if (offset == Py_None) offset = (zero = own(PyLong_FromLong(0))).get();
  Text t;
  t.lit("\n                SELECT * FROM (\n"
        "                    SELECT a.*, ROWNUM rnum FROM (\n"
        "                        ");
  t.add(query);
  if (limit != Py_None) {
    t.lit("\n                    ) a WHERE ROWNUM <= ");
    t.integer(own(PyNumber_Add(offset, limit)).get());
  } else {
    t.lit("\n                    ) a");
  }
  t.lit("\n                ) WHERE rnum > ");
  t.integer(offset);
  t.lit("\n            ");
  return t.join();
}

// ---------------------------------------------------------------------------
// DBQueryBuilder
// ---------------------------------------------------------------------------

Ref base_init(Args& a) {
  PyObject* self = a[0];
  setattr(self, n_identifier_quote, s_double_quote);
  setattr(self, n_supports_limit_offset, Py_True);
  setattr(self, n_use_ilike, Py_False);
  return none();
}
const FunctionDef base_init_def{.name = "__init__", .params = self_only, .returns = "None", .entry = entry<base_init>};

bool base_check(PyObject* self, PyObject* query) {
  Ref quote = getattr(self, n_identifier_quote);
  if (!truth(quote.get())) return true;
  // query.count(quote): a quote that is no str gets str.count's own refusal,
  // whose text differs between interpreter versions.
  Py_ssize_t count = PyUnicode_Check(quote.get())
                         ? PyUnicode_Count(query, quote.get(), 0, PY_SSIZE_T_MAX)
                         : PyLong_AsSsize_t(call_method(query, n_count, quote.get()).get());
  if (count < 0) fail();
  return count % 2 == 0;
}

Ref base_validate(Args& a) { return boolean(base_check(a[0], a[1])); }
const Param validate_params[] = {{"self"}, {"query", "str", Kind::Str}};
const FunctionDef base_validate_def{
    .name = "validate_custom_query",
    .params = validate_params,
    .returns = "bool",
    .doc = "Validate if custom query is safe to execute\n"
           "\n"
           "        Parameters\n"
           "        ----------\n"
           "        query : str\n"
           "            Custom SQL query to validate\n"
           "\n"
           "        Returns\n"
           "        -------\n"
           "        bool\n"
           "            True if query is safe, False otherwise\n"
           "        ",
    .entry = entry<base_validate>,
};

extern const FunctionDef quote_identifier_def, get_operator_def, base_pagination_def, mysql_pagination_def,
    mssql_pagination_def, oracle_pagination_def;

// The sort direction enters the text, so only the two keywords may.
void check_sort_direction(PyObject* direction) {
  bool ok = false;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(direction);
  if (n == 3 || n == 4) {
    const int kind = PyUnicode_KIND(direction);
    const void* data = PyUnicode_DATA(direction);
    ok = word_is(kind, data, 0, n, n == 3 ? "ASC" : "DESC");
  }
  if (!ok) raise(PyExc_ValueError, "Sort order must be ASC or DESC, got %R", direction);
}

// One item at a time from a list (re-reading its size, as list iteration
// does) or any other iterable.
class Items {
  PyObject* list_ = nullptr;
  Py_ssize_t i_ = 0;
  Ref iter_;

 public:
  explicit Items(PyObject* o) {
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) list_ = o;
    else iter_ = own(PyObject_GetIter(o));
  }
  Ref next() {
    if (list_) {
      Py_ssize_t n = PyList_CheckExact(list_) ? PyList_GET_SIZE(list_) : PyTuple_GET_SIZE(list_);
      if (i_ >= n) return Ref();
      PyObject* item = PyList_CheckExact(list_) ? PyList_GET_ITEM(list_, i_) : PyTuple_GET_ITEM(list_, i_);
      ++i_;
      return ref(item);
    }
    PyObject* item = PyIter_Next(iter_.get());
    if (!item && PyErr_Occurred()) fail();
    return Ref::steal(item);
  }
};

// One build of a query: the builder, its class seen once, the text so far
// and the bound parameters. Each step reads what its line of the Python
// body reads, in the same order.
struct Build {
  PyObject* self;
  PyObject* globals;
  BuilderSeen seen = builder_classes.see(self);
  Text text;
  Ref params = own(PyDict_New());

  ZK_HOT_INLINE Ref attribute(BuilderName k) { return builder_classes.attribute(seen, self, k); }
  // self.<name> where the body looks a method up: an empty Ref when it is
  // the class's own native `def`, unshadowed, whose body then runs directly.
  ZK_HOT_INLINE Ref method(BuilderName k, const FunctionDef& def) {
    if (builder_classes.is_own(seen, self, k, def)) return Ref();
    return getattr(self, *kBuilderNames[k]);
  }

  // {self.quote_identifier(identifier)}, `found` being what method() found.
  void quote(const Ref& found, PyObject* identifier) {
    if (found) return text.add(text_of(call(found, identifier).get()));
    require_str("identifier", identifier);
    quote_with(text, text_of(attribute(kIdentifierQuote).get()).get(), identifier);
  }
  // {self.quote_identifier(record.column_name)}: the method is looked up
  // before the field is read.
  void quote_column(const Record& record) {
    Ref found = method(kQuoteIdentifier, quote_identifier_def);
    quote(found, record[kColumnName].get());
  }

  // params[name] = filter.match_value, then the filter's condition.
  void condition(const Record& filter, PyObject* name) {
    check(PyDict_SetItem(params.get(), name, filter[kMatchValue].get()));
    Ref match_type = filter[kMatchType];
    if (eq_operator(match_type.get(), match_members.get(match_type_enum.read(globals).get(), kLike).get())) {
      Text pattern;
      pattern.lit("%");
      pattern.add(text_of(filter[kMatchValue].get()));
      pattern.lit("%");
      check(PyDict_SetItem(params.get(), name, pattern.join().get()));
      quote_column(filter);
      if (truth(attribute(kUseIlike).get())) text.lit(" ILIKE :");
      else text.lit(" LIKE :");
    } else {
      quote_column(filter);
      text.lit(" ");
      Ref get_operator = method(kGetOperator, get_operator_def);
      Ref again = filter[kMatchType];
      text.add(get_operator ? text_of(call(get_operator, again).get()) : operator_text(globals, again.get()));
      text.lit(" :");
    }
    text.add(name);
  }

  // f"{self.quote_identifier(sort.column_name)} {sort.order_type.value}"
  void sort_key(const Record& sort) {
    quote_column(sort);
    text.lit(" ");
    Ref direction = text_of(member_value(sort[kOrderType].get()).get());
    check_sort_direction(direction.get());
    text.add(direction);
  }

  // self.add_pagination(query, limit, offset)
  Ref paginate(PyObject* limit, PyObject* offset) {
    const FunctionDef* own = builder_classes.own_method(seen, self, kAddPagination);
    if (own == &base_pagination_def) return paged<base_paging_pieces, Dialect::PostgreSQL>(text, seen, self, limit, offset);
    if (own == &mysql_pagination_def) return paged<mysql_paging_pieces, Dialect::MySQL>(text, seen, self, limit, offset);
    if (own == &mssql_pagination_def) return mssql_paged_query(text.join().get(), limit, offset);
    if (own == &oracle_pagination_def) return oracle_paged_query(text.join().get(), limit, offset);
    return call(getattr(self, n_add_pagination), text.join(), limit, offset);
  }
};

Ref build_select_query(Args& a) {
  PyObject* self = a[0];
  PyObject* table = a[1];
  PyObject* sorting = a[2];
  PyObject* filters = a[3];
  PyObject* limit = a[4];
  PyObject* offset = a[5];
  Build b{self, a.fn->globals};

  b.text.lit("SELECT * FROM ");
  b.quote(b.method(kQuoteIdentifier, quote_identifier_def), table);

  if (filters != Py_None && PyList_GET_SIZE(filters) > 0) {
    Items items(filters);
    for (Ref filter = items.next(); filter; filter = items.next()) {
      const Py_ssize_t index = PyDict_GET_SIZE(b.params.get());
      Ref made;
      PyObject* name = param_name_at(index, made);
      if (index == 0) b.text.lit(" WHERE ");
      else b.text.lit(" AND ");
      b.condition(Record{filter.get()}, name);
    }
  }

  if (fast_isinstance(sorting, sorting_record.read(b.globals).get())) {
    b.text.lit(" ORDER BY ");
    b.sort_key(Record{sorting});
  } else if (truth(sorting)) {
    // ORDER BY only before a first key: an iterator that yields none (truthy
    // all the same) must not leave the clause empty.
    bool first = true;
    Items items(sorting);
    for (Ref sort = items.next(); sort; sort = items.next()) {
      if (first) b.text.lit(" ORDER BY ");
      else b.text.lit(", ");
      first = false;
      b.sort_key(Record{sort.get()});
    }
  }

  Ref query = b.paginate(limit, offset);
  return tuple(query, b.params);
}

const Param select_params[] = {
    {"self"},
    {"table", "str", Kind::Str},
    {"sorting", "Optional[Union[InferenceDatabaseRecordsSorting, List[InferenceDatabaseRecordsSorting]]]"},
    {"filters", "Optional[List[InferenceDatabaseRecordsFilter]]", Kind::ListOrNone},
    {"limit", "Optional[int]", Kind::IntOrNone},
    {"offset", "Optional[int]", Kind::IntOrNone},
};
const FunctionDef select_def{
    .name = "build_select_query",
    .params = select_params,
    .returns = "Tuple[str, Dict[str, Any]]",
    .none_defaults = 4,
    .doc = "Common query building logic for all RDBs",
    .entry = entry<build_select_query>,
};

Ref base_schema(Args&) { raise_text(PyExc_NotImplementedError, "Subclass must implement build_schema_query"); }
const Param schema_params[] = {{"self"}, {"table_name", "str", Kind::Str}};
const FunctionDef base_schema_def{
    .name = "build_schema_query",
    .params = schema_params,
    .returns = "str",
    .result = Kind::Str,
    .doc = "Build query to fetch table schema information",
    .entry = entry<base_schema>,
};

Ref quote_identifier_impl(PyObject* self, PyObject* identifier) {
  Text t;
  quote_with(t, text_of(builder_classes.attribute(self, kIdentifierQuote).get()).get(), identifier);
  if (t.length() == PyUnicode_GET_LENGTH(identifier)) return ref(identifier);
  return t.join();
}
Ref quote_identifier(Args& a) { return quote_identifier_impl(a[0], a[1]); }
const Param quote_params[] = {{"self"}, {"identifier", "str", Kind::Str}};
const FunctionDef quote_identifier_def{
    .name = "quote_identifier",
    .params = quote_params,
    .returns = "str",
    .result = Kind::Str,
    .doc = "Quote database identifiers",
    .entry = entry<quote_identifier>,
};

Ref get_operator(Args& a) { return operator_text(a.fn->globals, a[1]); }
const Param operator_params[] = {{"self"}, {"match_type", "InferenceDatabaseRecordsMatchType"}};
const FunctionDef get_operator_def{
    .name = "get_operator",
    .params = operator_params,
    .returns = "str",
    .result = Kind::Str,
    .doc = "Get comparison operator",
    .entry = entry<get_operator>,
};

// add_pagination through a set of pieces: the query itself when nothing is added.
template <PagingPieces Pieces, Dialect D>
Ref paginate_with(Args& a) {
  Text t;
  t.add(a[1]);
  Pieces(t, builder_classes.see(a[0]), a[0], a[2], a[3]);
  if (t.length() == PyUnicode_GET_LENGTH(a[1])) return ref(a[1]);
  Ref out = t.join();
  keep_paging_out_of_comments(out.get(), PyUnicode_GET_LENGTH(a[1]), D);
  return out;
}
const Param pagination_params[] = {
    {"self"}, {"query", "str", Kind::Str}, {"limit", "Optional[int]", Kind::IntOrNone},
    {"offset", "Optional[int]", Kind::IntOrNone}};
const FunctionDef base_pagination_def{
    .name = "add_pagination",
    .params = pagination_params,
    .returns = "str",
    .result = Kind::Str,
    .doc = "Add pagination clauses",
    .entry = entry<paginate_with<base_paging_pieces, Dialect::PostgreSQL>>,
};

// ---------------------------------------------------------------------------
// Dialects
// ---------------------------------------------------------------------------

// super().__init__(), then the attributes that differ.
void super_init(Args& a) {
  // The base's own __init__, found where super() would find it, runs directly.
  static SuperFinds finds{n_init};
  if (finds(a[0], a.owner()) == &base_init_def) {
    base_init(a);
    return;
  }
  Ref init = super_attr(a, a[0], n_init);
  // With None for self the super object is unbound and its __init__ is
  // super's own, which Python's zero-argument form re-runs with the defining
  // class and that None: given here, never read from the caller's frame.
  if (a[0] == Py_None) call(init, a.owner(), Py_None);
  else call(init);
}
bool super_check(Args& a) {
  Ref validate = super_attr(a, a[0], n_validate_custom_query);
  return truth(call(validate, a[1]).get());
}
bool odd_count(PyObject* query, PyObject* ch) {
  Py_ssize_t count = PyUnicode_Count(query, ch, 0, PY_SSIZE_T_MAX);
  if (count < 0) fail();
  return count % 2 != 0;
}
// The table name as the content of an SQL string literal.
Ref literal_content(PyObject* table_name, bool backslashes) {
  Ref s = ref(table_name);
  if (backslashes) s = own(PyUnicode_Replace(s.get(), s_backslash, s_backslash2, -1));
  return own(PyUnicode_Replace(s.get(), s_single_quote, s_single_quote2, -1));
}

// PostgreSQL ---------------------------------------------------------------

Ref postgresql_init(Args& a) {
  super_init(a);
  setattr(a[0], n_use_ilike, Py_True);
  return none();
}
const FunctionDef postgresql_init_def{
    .name = "__init__", .params = self_only, .returns = "None", .entry = entry<postgresql_init>};

Ref postgresql_validate(Args& a) {
  if (!super_check(a)) return boolean(false);
  if (odd_count(a[1], s_double_quote)) return boolean(false);
  return boolean(sqlscan::is_one_read_only_query(a[1], Dialect::PostgreSQL));
}
const FunctionDef postgresql_validate_def{
    .name = "validate_custom_query",
    .params = validate_params,
    .returns = "bool",
    .doc = "PostgreSQL specific query validation\n"
           "\n"
           "        Additional checks:\n"
           "        - Balanced quotes\n"
           "        - No function creation\n"
           "        - No copy commands\n"
           "        ",
    .entry = entry<postgresql_validate>,
};

// The column listing is limited to the schemas that an unqualified table name
// reads, as the SELECT does. A plain literal holding a backslash reads
// differently under standard_conforming_strings off, where a crafted name
// could end it early; an escape literal reads the same under both settings.
Ref postgresql_schema(Args& a) {
  Text t;
  t.lit("\n            SELECT column_name, data_type, is_nullable\n"
        "            FROM information_schema.columns\n"
        "            WHERE table_name = ");
  const bool backslash = sqlscan::Chars(a[1]).holds('\\');
  if (backslash) t.lit("E'");
  else t.lit("'");
  t.add(literal_content(a[1], backslash));
  t.lit("'\n            AND table_schema = ANY (current_schemas(false))\n"
        "            ORDER BY ordinal_position\n        ");
  return t.join();
}
const FunctionDef postgresql_schema_def{
    .name = "build_schema_query",
    .params = schema_params,
    .returns = "str",
    .result = Kind::Str,
    .entry = entry<postgresql_schema>,
};

// MySQL --------------------------------------------------------------------

Ref mysql_init(Args& a) {
  super_init(a);
  setattr(a[0], n_identifier_quote, s_backtick);
  return none();
}
const FunctionDef mysql_init_def{.name = "__init__", .params = self_only, .returns = "None", .entry = entry<mysql_init>};

Ref mysql_validate(Args& a) {
  if (!super_check(a)) return boolean(false);
  if (odd_count(a[1], s_backtick)) return boolean(false);
  return boolean(sqlscan::is_one_read_only_query(a[1], Dialect::MySQL));
}
const FunctionDef mysql_validate_def{
    .name = "validate_custom_query",
    .params = validate_params,
    .returns = "bool",
    .doc = "MySQL specific query validation",
    .entry = entry<mysql_validate>,
};

// Limited to the current database, as the unqualified SELECT is.
Ref mysql_schema(Args& a) {
  Text t;
  t.lit("\n            SELECT column_name, data_type,\n"
        "                   IF(is_nullable = 'YES', 'true', 'false') as is_nullable\n"
        "            FROM information_schema.columns\n"
        "            WHERE table_name = '");
  t.add(literal_content(a[1], true));
  t.lit("'\n            AND table_schema = DATABASE()\n"
        "            ORDER BY ordinal_position\n        ");
  return t.join();
}
const FunctionDef mysql_schema_def{
    .name = "build_schema_query",
    .params = schema_params,
    .returns = "str",
    .result = Kind::Str,
    .entry = entry<mysql_schema>,
};

const FunctionDef mysql_pagination_def{
    .name = "add_pagination",
    .params = pagination_params,
    .returns = "str",
    .result = Kind::Str,
    .entry = entry<paginate_with<mysql_paging_pieces, Dialect::MySQL>>,
};

// MSSQL --------------------------------------------------------------------

Ref mssql_init(Args& a) {
  super_init(a);
  setattr(a[0], n_identifier_quote, s_open_bracket);
  return none();
}
const FunctionDef mssql_init_def{.name = "__init__", .params = self_only, .returns = "None", .entry = entry<mssql_init>};

Ref mssql_validate(Args& a) {
  Py_ssize_t open = PyUnicode_Count(a[1], s_open_bracket, 0, PY_SSIZE_T_MAX);
  if (open < 0) fail();
  Py_ssize_t close = PyUnicode_Count(a[1], s_close_bracket, 0, PY_SSIZE_T_MAX);
  if (close < 0) fail();
  if (open != close) return boolean(false);
  return boolean(sqlscan::is_one_read_only_query(a[1], Dialect::MSSQL));
}
const FunctionDef mssql_validate_def{
    .name = "validate_custom_query",
    .params = validate_params,
    .returns = "bool",
    .doc = "MSSQL specific query validation",
    .entry = entry<mssql_validate>,
};

// The current schema's columns; the catalogue's own upper-case names, which
// a case-sensitive collation would otherwise fail to resolve.
Ref mssql_schema(Args& a) {
  Text t;
  t.lit("\n            SELECT COLUMN_NAME AS column_name, DATA_TYPE AS data_type,\n"
        "                   CASE WHEN IS_NULLABLE = 'YES' THEN 'true' ELSE 'false' END AS is_nullable\n"
        "            FROM INFORMATION_SCHEMA.COLUMNS\n"
        "            WHERE TABLE_NAME = N'");
  t.add(literal_content(a[1], false));
  t.lit("'\n            AND TABLE_SCHEMA = SCHEMA_NAME()\n"
        "            ORDER BY ORDINAL_POSITION\n        ");
  return t.join();
}
const FunctionDef mssql_schema_def{
    .name = "build_schema_query",
    .params = schema_params,
    .returns = "str",
    .result = Kind::Str,
    .entry = entry<mssql_schema>,
};

Ref mssql_pagination(Args& a) { return mssql_paged_query(a[1], a[2], a[3]); }
const FunctionDef mssql_pagination_def{
    .name = "add_pagination",
    .params = pagination_params,
    .returns = "str",
    .result = Kind::Str,
    .entry = entry<mssql_pagination>,
};

// Oracle and Tibero --------------------------------------------------------

Ref oracle_init(Args& a) {
  super_init(a);
  setattr(a[0], n_identifier_quote, s_empty);
  setattr(a[0], n_supports_limit_offset, Py_False);
  return none();
}
const FunctionDef oracle_init_def{
    .name = "__init__", .params = self_only, .returns = "None", .entry = entry<oracle_init>};

Ref oracle_validate(Args& a) {
  if (!super_check(a)) return boolean(false);
  return boolean(sqlscan::is_one_read_only_query(a[1], Dialect::Oracle));
}
const FunctionDef oracle_validate_def{
    .name = "validate_custom_query",
    .params = validate_params,
    .returns = "bool",
    .doc = "Oracle specific query validation",
    .entry = entry<oracle_validate>,
};

Ref oracle_schema(Args& a) {
  Text t;
  t.lit("\n            SELECT\n"
        "                column_name,\n"
        "                data_type,\n"
        "                CASE\n"
        "                    WHEN nullable = 'Y' THEN 'true'\n"
        "                    ELSE 'false'\n"
        "                END as is_nullable\n"
        "            FROM all_tab_columns\n"
        "            WHERE table_name = UPPER('");
  t.add(literal_content(a[1], false));
  t.lit("')\n            ORDER BY column_id\n        ");
  return t.join();
}
const FunctionDef oracle_schema_def{
    .name = "build_schema_query",
    .params = schema_params,
    .returns = "str",
    .result = Kind::Str,
    .doc = "Build query to fetch table schema information for Oracle\n"
           "\n"
           "        Parameters\n"
           "        ----------\n"
           "        table_name : str\n"
           "            Name of the table to get schema for\n"
           "\n"
           "        Returns\n"
           "        -------\n"
           "        str\n"
           "            SQL query to fetch schema information\n"
           "        ",
    .entry = entry<oracle_schema>,
};

Ref oracle_pagination(Args& a) { return oracle_paged_query(a[1], a[2], a[3]); }
const FunctionDef oracle_pagination_def{
    .name = "add_pagination",
    .params = pagination_params,
    .returns = "str",
    .result = Kind::Str,
    .entry = entry<oracle_pagination>,
};

// ---------------------------------------------------------------------------
// DBQueryBuilderFactory
// ---------------------------------------------------------------------------

Ref get_builder(Args& a) {
  PyObject* cls = a[0];
  PyObject* db_type = a[1];
  static Name* const names[] = {&n_builders};
  static ClassAttrCache<1> registry{names};
  Ref builders = registry.get(cls, 0);
  // dict.get of an exact dict is its lookup; anything else is asked for its get.
  Ref builder_class;
  if (PyDict_CheckExact(builders.get())) {
    PyObject* found = PyDict_GetItemWithError(builders.get(), db_type);
    if (!found && PyErr_Occurred()) fail();
    builder_class = ref(found ? found : Py_None);
  } else {
    builder_class = call_method(builders.get(), n_get, db_type);
  }
  if (!truth(builder_class.get())) {
    Ref message = own(PyUnicode_FromFormat("Unsupported database type: %U", text_of(db_type).get()));
    PyErr_SetObject(PyExc_ValueError, message.get());
    fail();
  }
  return call(builder_class);
}
const Param get_builder_params[] = {{"cls"}, {"db_type", "DatabaseType"}};
const FunctionDef get_builder_def{
    .name = "get_builder",
    .params = get_builder_params,
    .returns = "ConcreteQueryBuilder",
    .entry = entry<get_builder>,
};

// ---------------------------------------------------------------------------
// Module body
// ---------------------------------------------------------------------------

void body(Module& m) {
  m.from("abc", {"ABC", "abstractmethod"});
  m.from("typing", {"Any", "Dict", "Optional", "Tuple", "Union", "List", "Type"});
  m.from("zelkor.inference_services.schemas", {"InferenceDatabaseRecordsFilter", "InferenceDatabaseRecordsSorting"});
  m.from("zelkor.common.schemas", {"DatabaseType"});
  m.from("zelkor.inference_services.schemas", {"InferenceDatabaseRecordsMatchType"});

  ClassBuilder base(m, "DBQueryBuilder", {m.get("ABC").get()}, "Abstract base class for database-specific query builders");
  base.method(base_init_def);
  base.method(base_validate_def);
  base.method(select_def);
  base.decorated(base_schema_def, m.get("abstractmethod").get());
  base.method(quote_identifier_def);
  base.method(get_operator_def);
  base.method(base_pagination_def);
  Ref base_cls = base.finish();
  m.set("DBQueryBuilder", base_cls);

  ClassBuilder postgresql(m, "PostgreSQLQueryBuilder", {base_cls.get()});
  postgresql.method(postgresql_init_def);
  postgresql.method(postgresql_validate_def);
  postgresql.method(postgresql_schema_def);
  Ref postgresql_cls = postgresql.finish();
  m.set("PostgreSQLQueryBuilder", postgresql_cls);

  ClassBuilder mysql(m, "MySQLQueryBuilder", {base_cls.get()});
  mysql.method(mysql_init_def);
  mysql.method(mysql_validate_def);
  mysql.method(mysql_schema_def);
  mysql.method(mysql_pagination_def);
  Ref mysql_cls = mysql.finish();
  m.set("MySQLQueryBuilder", mysql_cls);

  ClassBuilder mssql(m, "MSSQLQueryBuilder", {base_cls.get()});
  mssql.method(mssql_init_def);
  mssql.method(mssql_validate_def);
  mssql.method(mssql_schema_def);
  mssql.method(mssql_pagination_def);
  Ref mssql_cls = mssql.finish();
  m.set("MSSQLQueryBuilder", mssql_cls);

  ClassBuilder oracle(m, "OracleQueryBuilder", {base_cls.get()});
  oracle.method(oracle_init_def);
  oracle.method(oracle_validate_def);
  oracle.method(oracle_schema_def);
  oracle.method(oracle_pagination_def);
  Ref oracle_cls = oracle.finish();
  m.set("OracleQueryBuilder", oracle_cls);

  ClassBuilder tibero(m, "TiberoQueryBuilder", {oracle_cls.get()}, "Tibero uses Oracle-compatible syntax");
  Ref tibero_cls = tibero.finish();
  m.set("TiberoQueryBuilder", tibero_cls);

  Ref dialects = tuple(postgresql_cls, mysql_cls, oracle_cls, mssql_cls, tibero_cls);
  Ref concrete = getitem(m.get("Union").get(), dialects.get());
  m.set("ConcreteQueryBuilder", concrete);
  m.set("BuilderType", getitem(m.get("Type").get(), concrete.get()));

  ClassBuilder factory(m, "DBQueryBuilderFactory", {}, "Factory for creating database-specific query builders");
  factory.annotations({{"_builders", "Dict[DatabaseType, BuilderType]"}});
  Ref database_type = m.get("DatabaseType");
  Ref builders = own(PyDict_New());
  std::pair<const char*, PyObject*> registry[] = {
      {"postgresql", postgresql_cls.get()}, {"mysql", mysql_cls.get()},   {"oracle", oracle_cls.get()},
      {"mssql", mssql_cls.get()},           {"tibero", tibero_cls.get()},
  };
  for (auto& [member, cls] : registry)
    check(PyDict_SetItem(builders.get(), own(PyObject_GetAttrString(database_type.get(), member)).get(), cls));
  factory.set("_builders", builders);
  factory.set("ConcreteQueryBuilder", getitem(m.get("Union").get(), dialects.get()));
  factory.classmethod(get_builder_def);
  m.set("DBQueryBuilderFactory", factory.finish());
}

}  // namespace

ZK_MODULE(dialectory, body)
