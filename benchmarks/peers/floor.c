/* The floor: the least work that builds what PostgreSQLQueryBuilder.build_select_query
 * builds for well-formed records, and no check at all. Not a builder, not exact: a bound.
 *
 * Per filter it reads match_value, match_type and column_name, per sort key column_name,
 * order_type and the member's _value_, each straight from the object's __dict__ with the
 * name's hash known: the 5 reads per filter and 3 per sort key the result needs. The
 * operator is the one of the member found by identity among the seven handed to
 * configure(); identifiers get '"' on each side, unscanned. Pieces are gathered, then
 * copied once into a text of the summed length.
 *
 *   configure(members_tuple, operators_tuple, like_member)
 *   build(table, sorting=None, filters=None, limit=None, offset=None)
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

#define CACHED_NAMES 32

typedef struct {
    PyObject *name;
    Py_hash_t hash;
} Key;

static Key k_column_name, k_match_type, k_match_value, k_order_type, k_value_;
static PyObject *members[7], *operators[7], *like;
static PyObject *param_names[CACHED_NAMES];

static PyObject *field(PyObject *obj, const Key *k) {
    return _PyDict_GetItem_KnownHash(*_PyObject_GetDictPtr(obj), k->name, k->hash);
}

static PyObject *param_name(Py_ssize_t i) { return PyUnicode_FromFormat("filter_value_%zd", i); }

typedef struct {
    const char *data;
    Py_ssize_t size;
} Piece;

typedef struct {
    Piece *p, small[64];
    Py_ssize_t n;
    PyObject **owned, *owned_small[64];
    Py_ssize_t n_owned;
    char digits[2][24];
} Pieces;

#define LIT(ps, s) ((ps)->p[(ps)->n].data = (s), (ps)->p[(ps)->n++].size = (Py_ssize_t)sizeof(s) - 1)

static void text(Pieces *ps, PyObject *s) {
    ps->p[ps->n].data = (const char *)PyUnicode_DATA(s);
    ps->p[ps->n++].size = PyUnicode_GET_LENGTH(s);
}

static PyObject *keep(Pieces *ps, PyObject *o) { return ps->owned[ps->n_owned++] = o; }

static void number(Pieces *ps, int slot, PyObject *v) {
    char *end = ps->digits[slot] + sizeof ps->digits[slot], *s = end;
    unsigned long long u = (unsigned long long)PyLong_AsLongLong(v);
    do *--s = (char)('0' + u % 10); while (u /= 10);
    ps->p[ps->n].data = s;
    ps->p[ps->n++].size = end - s;
}

/* "%" + the value's text + "%": one copy for a text of one byte a character. */
static PyObject *percent_around(PyObject *value) {
    if (!PyUnicode_CheckExact(value) || PyUnicode_KIND(value) != PyUnicode_1BYTE_KIND)
        return PyUnicode_FromFormat("%%%S%%", value);
    Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    PyObject *pattern = PyUnicode_New(n + 2, PyUnicode_MAX_CHAR_VALUE(value));
    char *d = (char *)PyUnicode_DATA(pattern);
    d[0] = '%';
    memcpy(d + 1, PyUnicode_DATA(value), (size_t)n);
    d[n + 1] = '%';
    return pattern;
}

static PyObject *configure(PyObject *module, PyObject *const *a, Py_ssize_t n) {
    for (int i = 0; i < 7; i++) {
        Py_INCREF(members[i] = PyTuple_GET_ITEM(a[0], i));
        Py_INCREF(operators[i] = PyTuple_GET_ITEM(a[1], i));
    }
    Py_INCREF(like = a[2]);
    Py_RETURN_NONE;
}

static PyObject *build(PyObject *module, PyObject *const *a, Py_ssize_t n) {
    PyObject *table = a[0], *sorting = n > 1 ? a[1] : Py_None, *filters = n > 2 ? a[2] : Py_None;
    PyObject *limit = n > 3 ? a[3] : Py_None, *offset = n > 4 ? a[4] : Py_None;
    Py_ssize_t nf = filters == Py_None ? 0 : PyList_GET_SIZE(filters);
    Py_ssize_t ns = sorting == Py_None ? 0 : PyList_GET_SIZE(sorting);
    Pieces ps;
    ps.n = ps.n_owned = 0;
    ps.p = 8 + 6 * nf + 5 * ns > 64 ? PyMem_Malloc(sizeof(Piece) * (8 + 6 * nf + 5 * ns)) : ps.small;
    ps.owned = 2 * nf > 64 ? PyMem_Malloc(sizeof(PyObject *) * 2 * nf) : ps.owned_small;
    PyObject *params = PyDict_New();

    LIT(&ps, "SELECT * FROM \"");
    text(&ps, table);
    LIT(&ps, "\"");
    for (Py_ssize_t i = 0; i < nf; i++) {
        PyObject *f = PyList_GET_ITEM(filters, i);
        PyObject *name = i < CACHED_NAMES ? param_names[i] : keep(&ps, param_name(i));
        PyObject *value = field(f, &k_match_value), *match_type = field(f, &k_match_type);
        if (i == 0) LIT(&ps, " WHERE \""); else LIT(&ps, " AND \"");
        text(&ps, field(f, &k_column_name));
        if (match_type == like) {
            PyObject *pattern = keep(&ps, percent_around(value));
            PyDict_SetItem(params, name, pattern);
            LIT(&ps, "\" ILIKE :");
        } else {
            int k = 6;
            while (members[k] != match_type) k--;
            PyDict_SetItem(params, name, value);
            LIT(&ps, "\" ");
            text(&ps, operators[k]);
            LIT(&ps, " :");
        }
        text(&ps, name);
    }
    for (Py_ssize_t i = 0; i < ns; i++) {
        PyObject *s = PyList_GET_ITEM(sorting, i);
        if (i == 0) LIT(&ps, " ORDER BY \""); else LIT(&ps, ", \"");
        text(&ps, field(s, &k_column_name));
        LIT(&ps, "\" ");
        text(&ps, field(field(s, &k_order_type), &k_value_));
    }
    if (limit != Py_None) {
        LIT(&ps, " LIMIT ");
        number(&ps, 0, limit);
    }
    if (offset != Py_None) {
        LIT(&ps, " OFFSET ");
        number(&ps, 1, offset);
    }

    Py_ssize_t size = 0;
    for (Py_ssize_t i = 0; i < ps.n; i++) size += ps.p[i].size;
    PyObject *query = PyUnicode_New(size, 127);
    char *out = (char *)PyUnicode_DATA(query);
    for (Py_ssize_t i = 0; i < ps.n; i++) {
        memcpy(out, ps.p[i].data, (size_t)ps.p[i].size);
        out += ps.p[i].size;
    }
    for (Py_ssize_t i = 0; i < ps.n_owned; i++) Py_DECREF(ps.owned[i]);
    if (ps.p != ps.small) PyMem_Free(ps.p);
    if (ps.owned != ps.owned_small) PyMem_Free(ps.owned);
    PyObject *result = PyTuple_New(2);
    PyTuple_SET_ITEM(result, 0, query);
    PyTuple_SET_ITEM(result, 1, params);
    return result;
}

static PyMethodDef methods[] = {
    {"configure", (PyCFunction)(void (*)(void))configure, METH_FASTCALL, NULL},
    {"build", (PyCFunction)(void (*)(void))build, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};
static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "bench_floor", NULL, -1, methods};

static void key(Key *k, const char *s) {
    k->name = PyUnicode_InternFromString(s);
    k->hash = PyObject_Hash(k->name);
}

PyMODINIT_FUNC PyInit_bench_floor(void) {
    key(&k_column_name, "column_name");
    key(&k_match_type, "match_type");
    key(&k_match_value, "match_value");
    key(&k_order_type, "order_type");
    key(&k_value_, "_value_");
    for (int i = 0; i < CACHED_NAMES; i++) {
        param_names[i] = param_name(i);
        PyUnicode_InternInPlace(&param_names[i]);
        PyObject_Hash(param_names[i]);
    }
    return PyModule_Create(&module_def);
}
