/* The exact floor: the workload build of PostgreSQLQueryBuilder.build_select_query with
 * every read and check that an exact fast path needs, through the public dict API, and
 * nothing else. It reads what the Python body reads, in its order:
 *   - the argument checks (exact str table, list or None filters, int or None paging);
 *   - the version tag of every class involved (builder, filter, sort record, enumerations
 *     and their metaclasses, Enum.value's descriptor class) against the tag seen when
 *     configure() learnt what the class gives for the names read;
 *   - for each self.<method>() call, the instance-dict miss that proves no instance
 *     attribute shadows it, before its arguments are read;
 *   - identifier_quote at each quoting, use_ilike and supports_limit_offset at each use;
 *   - the module globals InferenceDatabaseRecordsMatchType (at each filter, and again in
 *     get_operator) and InferenceDatabaseRecordsSorting read from the module dict; the
 *     isinstance test a subtype test, or the metaclass's own __instancecheck__ called;
 *   - record fields from the instance dict at each use: match_value twice for a like
 *     filter, match_type twice for the others; `== like` through PyObject_RichCompareBool;
 *   - member.value: the descriptor's fget read from its dict, the same function with the
 *     same code, the descriptor's __get__ with the same code, then _value_ read; the
 *     direction checked to be ASC or DESC;
 *   - the identifier scans (empty, NUL, ':', the quote; a word at a time), the paging bounds,
 *     the comment scan.
 * Instance dicts are found with _PyObject_GetDictPtr; every dict read is
 * PyDict_GetItemWithError, holding no reference to the dict. Anything off the fast path
 * returns NotImplemented (the workload never is).
 *
 *   configure(builder_cls, module_globals, filter_cls, sorting_cls, member_cls)
 *   build(self, table, sorting=None, filters=None, limit=None, offset=None)
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>
#include <string.h>

#define CACHED_NAMES 32

static PyObject *n_quote_identifier, *n_get_operator, *n_add_pagination, *n_identifier_quote, *n_use_ilike,
    *n_supports_limit_offset, *n_column_name, *n_match_type, *n_match_value, *n_order_type, *n_value_, *n_fget,
    *n_match_enum, *n_sorting_record, *n_members[7], *s_operators[7], *param_names[CACHED_NAMES];

/* What configure() learnt, valid while each class keeps its tag. */
enum { BUILDER, FILTER, SORTING, MEMBER, DESCRIPTOR, MATCH, MATCH_META, SORTING_META, N_CLASSES };
static PyTypeObject *classes[N_CLASSES];
static unsigned tags[N_CLASSES];
static int own_instancecheck;
static PyObject *globals, *match_cls, *sorting_cls, *members[7], *value_descriptor, *fget, *fget_code, *get_fn,
    *get_code;

static unsigned tag_of(PyTypeObject *t) {
#if PY_VERSION_HEX >= 0x030C0000
    return t->tp_version_tag;
#else
    return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
#endif
}
static int same_class(int which) { return tags[which] && tag_of(classes[which]) == tags[which]; }

static PyObject *dict_of(PyObject *o) {
    PyObject **slot = _PyObject_GetDictPtr(o);
    return slot ? *slot : NULL;
}

/* d[name] borrowed, or NULL; an error (a key's __eq__ raising) sets *err. */
static PyObject *dict_read(PyObject *d, PyObject *name, int *err) {
    PyObject *v = PyDict_GetItemWithError(d, name);
    if (!v && PyErr_Occurred()) *err = 1;
    return v;
}

static PyObject *refuse(const char *why) {
    PyErr_SetString(PyExc_RuntimeError, why);
    return NULL;
}

static PyObject *configure(PyObject *module, PyObject *const *a, Py_ssize_t n) {
    if (n != 5) return refuse("configure(builder_cls, module_globals, filter_cls, sorting_cls, member_cls)");
    Py_INCREF(globals = a[1]);
    match_cls = PyDict_GetItemWithError(globals, n_match_enum);
    sorting_cls = PyDict_GetItemWithError(globals, n_sorting_record);
    if (!match_cls || !sorting_cls) return refuse("the module binds no match types or sort record");
    Py_INCREF(match_cls);
    Py_INCREF(sorting_cls);
    PyTypeObject *given[N_CLASSES] = {
        (PyTypeObject *)a[0], (PyTypeObject *)a[2], (PyTypeObject *)a[3], (PyTypeObject *)a[4], NULL,
        (PyTypeObject *)match_cls, Py_TYPE(match_cls), Py_TYPE(sorting_cls)};
    value_descriptor = _PyType_Lookup(given[MEMBER], PyUnicode_InternFromString("value"));
    if (!value_descriptor || !dict_of(value_descriptor)) return refuse("Enum.value is not a Python descriptor");
    given[DESCRIPTOR] = Py_TYPE(value_descriptor);
    get_fn = _PyType_Lookup(given[DESCRIPTOR], PyUnicode_InternFromString("__get__"));
    fget = PyDict_GetItemWithError(dict_of(value_descriptor), n_fget);
    if (!get_fn || !PyFunction_Check(get_fn) || !fget || !PyFunction_Check(fget))
        return refuse("Enum.value's __get__ or fget is not a Python function");
    get_code = PyFunction_GET_CODE(get_fn);
    fget_code = PyFunction_GET_CODE(fget);
    /* With type's own __instancecheck__, isinstance is a subtype test; another one (ABCMeta's,
       under pydantic 1) is called. */
    own_instancecheck = _PyType_Lookup(given[SORTING_META], PyUnicode_InternFromString("__instancecheck__")) !=
                        _PyType_Lookup(&PyType_Type, PyUnicode_InternFromString("__instancecheck__"));
    for (int i = 0; i < 7; i++) members[i] = _PyType_Lookup(given[MATCH], n_members[i]);
    /* The facts: plain attribute reads on the records, builder and members. */
    for (int i = 0; i < N_CLASSES; i++) {
        classes[i] = given[i];
        Py_INCREF(classes[i]);
#if PY_VERSION_HEX >= 0x030C0000
        tags[i] = PyUnstable_Type_AssignVersionTag(classes[i]) ? classes[i]->tp_version_tag : 0;
#else
        _PyType_Lookup(classes[i], n_fget);
        tags[i] = tag_of(classes[i]);
#endif
    }
    /* A __getattr__ (pydantic's) runs only for a missing name; a __getattribute__ would run for every read. */
    PyObject *generic = _PyType_Lookup(&PyBaseObject_Type, PyUnicode_InternFromString("__getattribute__"));
    for (int i = BUILDER; i <= SORTING; i++)
        if (_PyType_Lookup(classes[i], PyUnicode_InternFromString("__getattribute__")) != generic)
            return refuse("a class reads its attributes in a way of its own");
    if (classes[MEMBER]->tp_getattro != PyObject_GenericGetAttr)
        return refuse("the enumeration reads its attributes in a way of its own");
    Py_RETURN_NONE;
}

/* The result text, written straight into one buffer. */
typedef struct {
    char data[1024];
    Py_ssize_t size;
} Buffer;

static int put(Buffer *b, const char *s, Py_ssize_t n) {
    if (b->size + n > (Py_ssize_t)sizeof b->data) return 0;
    memcpy(b->data + b->size, s, (size_t)n);
    b->size += n;
    return 1;
}
#define PUT(b, s) put((b), (s), (Py_ssize_t)sizeof(s) - 1)
static int put_text(Buffer *b, PyObject *s) {
    return PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND && PyUnicode_MAX_CHAR_VALUE(s) < 128 &&
           put(b, (const char *)PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s));
}

/* Whether a word of 8 bytes holds a NUL, a ':' or the quote byte (each spread over 8 bytes). */
static int holds_any(uint64_t w, uint64_t colons, uint64_t quotes) {
    const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
#define ZERO_BYTE(v) (((v) - ones) & ~(v) & highs)
    return (ZERO_BYTE(w) | ZERO_BYTE(w ^ colons) | ZERO_BYTE(w ^ quotes)) != 0;
#undef ZERO_BYTE
}

/* An identifier that needs no doubling and no refusal: not empty, no NUL, ':' or quote.
   Scanned a word at a time; a short one padded with a letter. */
static int plain_identifier(PyObject *s, char quote) {
    if (!PyUnicode_CheckExact(s) || PyUnicode_KIND(s) != PyUnicode_1BYTE_KIND) return 0;
    const char *p = (const char *)PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const uint64_t colons = 0x0101010101010101ull * ':', quotes = 0x0101010101010101ull * (unsigned char)quote;
    uint64_t w;
    if (n == 0) return 0;
    if (n < 8) {
        char padded[8] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
        memcpy(padded, p, (size_t)n);
        memcpy(&w, padded, 8);
        return !holds_any(w, colons, quotes);
    }
    for (Py_ssize_t i = 0; i + 8 <= n; i += 8) {
        memcpy(&w, p + i, 8);
        if (holds_any(w, colons, quotes)) return 0;
    }
    memcpy(&w, p + n - 8, 8);
    return !holds_any(w, colons, quotes);
}

static int truth(PyObject *o) { return o == Py_True ? 1 : o == Py_False ? 0 : PyObject_IsTrue(o); }

/* self.quote_identifier(<field of record>): the method's instance-dict miss, then the
   field, then identifier_quote. 0: off the fast path. */
static int quote_field(Buffer *b, PyObject *sd, PyObject *record_dict, PyObject *field, int *err) {
    if (dict_read(sd, n_quote_identifier, err) || *err) return 0;
    PyObject *identifier = record_dict ? dict_read(record_dict, field, err) : field;
    if (!identifier) return 0;
    PyObject *quote = dict_read(sd, n_identifier_quote, err);
    if (!quote || !PyUnicode_CheckExact(quote) || PyUnicode_GET_LENGTH(quote) != 1 ||
        PyUnicode_KIND(quote) != PyUnicode_1BYTE_KIND)
        return 0;
    const char q = ((const char *)PyUnicode_DATA(quote))[0];
    if (q == '[' || !plain_identifier(identifier, q)) return 0;
    return put(b, &q, 1) && put_text(b, identifier) && put(b, &q, 1);
}

/* InferenceDatabaseRecordsMatchType read from the module, and still what configure saw. */
static int match_types_unchanged(int *err) {
    PyObject *cls = dict_read(globals, n_match_enum, err);
    return cls == match_cls && same_class(MATCH) && same_class(MATCH_META);
}

static int number(Buffer *b, PyObject *v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || x < 0) return 0;
    char d[24], *end = d + sizeof d, *s = end;
    do *--s = (char)('0' + x % 10); while (x /= 10);
    return put(b, s, end - s);
}

static PyObject *build(PyObject *module, PyObject *const *a, Py_ssize_t nargs) {
    if (nargs < 2 || nargs > 6) Py_RETURN_NOTIMPLEMENTED;
    PyObject *self = a[0], *table = a[1], *sorting = nargs > 2 ? a[2] : Py_None, *filters = nargs > 3 ? a[3] : Py_None;
    PyObject *limit = nargs > 4 ? a[4] : Py_None, *offset = nargs > 5 ? a[5] : Py_None;
    if (!PyUnicode_CheckExact(table) || (filters != Py_None && !PyList_CheckExact(filters)) ||
        (limit != Py_None && !PyLong_CheckExact(limit)) || (offset != Py_None && !PyLong_CheckExact(offset)))
        Py_RETURN_NOTIMPLEMENTED;
    if (Py_TYPE(self) != classes[BUILDER] || !same_class(BUILDER)) Py_RETURN_NOTIMPLEMENTED;
    PyObject *sd = dict_of(self);
    if (!sd) Py_RETURN_NOTIMPLEMENTED;
    Buffer b;
    b.size = 0;
    int err = 0;
    PyObject *params = PyDict_New();
    if (!params) return NULL;

    PUT(&b, "SELECT * FROM ");
    if (!quote_field(&b, sd, NULL, table, &err)) goto off;
    Py_ssize_t nf = filters == Py_None ? 0 : PyList_GET_SIZE(filters);
    if (nf > CACHED_NAMES) goto off;
    for (Py_ssize_t i = 0; i < nf; i++) {
        PyObject *f = PyList_GET_ITEM(filters, i), *name = param_names[i];
        if (Py_TYPE(f) != classes[FILTER] || !same_class(FILTER)) goto off;
        PyObject *fd = dict_of(f);
        PyObject *value = fd ? dict_read(fd, n_match_value, &err) : NULL;
        if (!value || PyDict_SetItem(params, name, value) < 0) goto off;
        PyObject *match_type = dict_read(fd, n_match_type, &err);
        if (!match_type || !match_types_unchanged(&err)) goto off;
        int like = PyObject_RichCompareBool(match_type, members[6], Py_EQ);
        if (like < 0) goto off;
        if (i == 0) PUT(&b, " WHERE "); else PUT(&b, " AND ");
        if (like) {
            value = dict_read(fd, n_match_value, &err);
            if (!value || !PyUnicode_CheckExact(value) || PyUnicode_KIND(value) != PyUnicode_1BYTE_KIND) goto off;
            Py_ssize_t n = PyUnicode_GET_LENGTH(value);
            PyObject *pattern = PyUnicode_New(n + 2, PyUnicode_MAX_CHAR_VALUE(value));
            if (!pattern) goto off;
            char *d = (char *)PyUnicode_DATA(pattern);
            d[0] = '%';
            memcpy(d + 1, PyUnicode_DATA(value), (size_t)n);
            d[n + 1] = '%';
            int stored = PyDict_SetItem(params, name, pattern);
            Py_DECREF(pattern);
            if (stored < 0 || !quote_field(&b, sd, fd, n_column_name, &err)) goto off;
            PyObject *ilike = dict_read(sd, n_use_ilike, &err);
            if (!ilike) goto off;
            int on = truth(ilike);
            if (on < 0) goto off;
            if (on) PUT(&b, " ILIKE :"); else PUT(&b, " LIKE :");
        } else {
            if (!quote_field(&b, sd, fd, n_column_name, &err)) goto off;
            if (dict_read(sd, n_get_operator, &err) || err) goto off;
            match_type = dict_read(fd, n_match_type, &err);
            if (!match_type || !match_types_unchanged(&err)) goto off;
            int k = 6;
            while (k >= 0 && members[k] != match_type) k--;
            if (k < 0) goto off;
            PUT(&b, " ");
            put_text(&b, s_operators[k]);
            PUT(&b, " :");
        }
        put_text(&b, name);
    }
    /* isinstance(sorting, InferenceDatabaseRecordsSorting) */
    PyObject *record_cls = dict_read(globals, n_sorting_record, &err);
    if (record_cls != sorting_cls || !same_class(SORTING_META)) goto off;
    if (own_instancecheck ? PyObject_IsInstance(sorting, record_cls) != 0
                          : PyObject_TypeCheck(sorting, (PyTypeObject *)record_cls))
        goto off;
    if (sorting != Py_None) {
        if (!PyList_CheckExact(sorting)) goto off;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorting); i++) {
            PyObject *s = PyList_GET_ITEM(sorting, i);
            if (Py_TYPE(s) != classes[SORTING] || !same_class(SORTING)) goto off;
            PyObject *sdict = dict_of(s);
            if (!sdict) goto off;
            if (i == 0) PUT(&b, " ORDER BY "); else PUT(&b, ", ");
            if (!quote_field(&b, sd, sdict, n_column_name, &err)) goto off;
            PyObject *member = dict_read(sdict, n_order_type, &err);
            if (!member || Py_TYPE(member) != classes[MEMBER] || !same_class(MEMBER) || !same_class(DESCRIPTOR))
                goto off;
            PyObject *descriptor_dict = dict_of(value_descriptor);
            PyObject *getter = descriptor_dict ? dict_read(descriptor_dict, n_fget, &err) : NULL;
            if (getter != fget || PyFunction_GET_CODE(getter) != fget_code || PyFunction_GET_CODE(get_fn) != get_code)
                goto off;
            PyObject *md = dict_of(member);
            PyObject *direction = md ? dict_read(md, n_value_, &err) : NULL;
            if (!direction || !PyUnicode_CheckExact(direction) || PyUnicode_KIND(direction) != PyUnicode_1BYTE_KIND)
                goto off;
            const char *dd = (const char *)PyUnicode_DATA(direction);
            Py_ssize_t dn = PyUnicode_GET_LENGTH(direction);
            if (!((dn == 3 && !memcmp(dd, "ASC", 3)) || (dn == 4 && !memcmp(dd, "DESC", 4)))) goto off;
            PUT(&b, " ");
            put(&b, dd, dn);
        }
    }
    /* self.add_pagination(query, limit, offset) */
    if (dict_read(sd, n_add_pagination, &err) || err) goto off;
    const Py_ssize_t query_size = b.size;
    PyObject *supports = dict_read(sd, n_supports_limit_offset, &err);
    if (!supports) goto off;
    int on = truth(supports);
    if (on < 0) goto off;
    if (on) {
        if (limit != Py_None && !(PUT(&b, " LIMIT ") && number(&b, limit))) goto off;
        if (offset != Py_None && !(PUT(&b, " OFFSET ") && number(&b, offset))) goto off;
    }
    if (b.size > query_size && (memchr(b.data, '/', (size_t)query_size) || memchr(b.data, '-', (size_t)query_size)))
        goto off;
    PyObject *query = PyUnicode_New(b.size, 127);
    if (!query) goto off;
    memcpy(PyUnicode_DATA(query), b.data, (size_t)b.size);
    PyObject *result = PyTuple_New(2);
    if (!result) {
        Py_DECREF(query);
        goto off;
    }
    PyTuple_SET_ITEM(result, 0, query);
    PyTuple_SET_ITEM(result, 1, params);
    return result;
off:
    Py_DECREF(params);
    if (PyErr_Occurred()) return NULL;
    Py_RETURN_NOTIMPLEMENTED;
}

static PyMethodDef methods[] = {
    {"configure", (PyCFunction)(void (*)(void))configure, METH_FASTCALL, NULL},
    {"build", (PyCFunction)(void (*)(void))build, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};
static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "bench_exact_floor", NULL, -1, methods};

static PyObject *interned(const char *s) {
    PyObject *name = PyUnicode_InternFromString(s);
    PyObject_Hash(name);
    return name;
}

PyMODINIT_FUNC PyInit_bench_exact_floor(void) {
    n_quote_identifier = interned("quote_identifier");
    n_get_operator = interned("get_operator");
    n_add_pagination = interned("add_pagination");
    n_identifier_quote = interned("identifier_quote");
    n_use_ilike = interned("use_ilike");
    n_supports_limit_offset = interned("supports_limit_offset");
    n_column_name = interned("column_name");
    n_match_type = interned("match_type");
    n_match_value = interned("match_value");
    n_order_type = interned("order_type");
    n_value_ = interned("_value_");
    n_fget = interned("fget");
    n_match_enum = interned("InferenceDatabaseRecordsMatchType");
    n_sorting_record = interned("InferenceDatabaseRecordsSorting");
    const char *names[7] = {"eq", "ne", "gt", "lt", "gte", "lte", "like"};
    const char *operators[7] = {"=", "!=", ">", "<", ">=", "<=", "LIKE"};
    for (int i = 0; i < 7; i++) {
        n_members[i] = interned(names[i]);
        s_operators[i] = interned(operators[i]);
    }
    for (int i = 0; i < CACHED_NAMES; i++) {
        char name[32];
        snprintf(name, sizeof name, "filter_value_%d", i);
        param_names[i] = interned(name);
    }
    return PyModule_Create(&module_def);
}
