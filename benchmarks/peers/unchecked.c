/* The unchecked peer: the PostgreSQL SELECT of the benchmark built in C with no
 * checks at all. It reads the same record attributes as the builder
 * (column_name, match_type, match_value; column_name, order_type and its
 * value) and makes the same text, dict and tuple, so what the native builder
 * spends above it is the price of its checks, its lookups and its
 * generality. The attributes are read straight from each record's __dict__,
 * where the records keep them, without asking the class first; an
 * enumeration member's `value` is a Python-level property that returns
 * `_value_`, so this peer reads `_value_`.
 *
 *   configure(like, operators)  the LIKE member and {member: operator text}
 *   build(table, sorting=None, filters=None, limit=None, offset=None)
 *
 * Lists only, identifiers quoted without looking inside them: never a
 * builder: what a C body that materialises each __dict__ and finds operators
 * in a dict costs. benchmarks/peers/floor.c is the floor, the least work. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string.h>

#define NAMES 32

static PyObject *s_column_name, *s_match_type, *s_match_value, *s_order_type, *s_value;
static PyObject *g_like, *g_operators;
static PyObject *g_names[NAMES];

/* A piece of the text: a str, or ASCII bytes when `str` is NULL. */
typedef struct {
    PyObject *str;
    const char *ascii;
    Py_ssize_t len;
} Piece;

typedef struct {
    Piece *pieces;
    Py_ssize_t n, cap;
    PyObject **owned; /* references dropped when the text is made */
    Py_ssize_t n_owned, cap_owned;
    Piece small[64];
    PyObject *small_owned[64];
    char digits[2][24];
} Writer;

static void writer_init(Writer *w) {
    w->pieces = w->small;
    w->n = 0;
    w->cap = 64;
    w->owned = w->small_owned;
    w->n_owned = 0;
    w->cap_owned = 64;
}

static void *grow(void *items, void *small, Py_ssize_t *cap, size_t size) {
    void *bigger = PyMem_Malloc((size_t)*cap * 2 * size);
    memcpy(bigger, items, (size_t)*cap * size);
    if (items != small) PyMem_Free(items);
    *cap *= 2;
    return bigger;
}

static void add_str(Writer *w, PyObject *s) {
    if (w->n == w->cap) w->pieces = grow(w->pieces, w->small, &w->cap, sizeof(Piece));
    w->pieces[w->n].str = s;
    w->pieces[w->n].ascii = NULL;
    w->pieces[w->n++].len = PyUnicode_GET_LENGTH(s);
}

static void add_ascii(Writer *w, const char *s, Py_ssize_t len) {
    if (w->n == w->cap) w->pieces = grow(w->pieces, w->small, &w->cap, sizeof(Piece));
    w->pieces[w->n].str = NULL;
    w->pieces[w->n].ascii = s;
    w->pieces[w->n++].len = len;
}

#define ADD_LIT(w, s) add_ascii((w), (s), (Py_ssize_t)(sizeof(s) - 1))

/* Keeps `o` (a new reference) alive until the text is made. */
static PyObject *own(Writer *w, PyObject *o) {
    if (w->n_owned == w->cap_owned) w->owned = grow(w->owned, w->small_owned, &w->cap_owned, sizeof(PyObject *));
    w->owned[w->n_owned++] = o;
    return o;
}

static PyObject *writer_finish(Writer *w) {
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 127;
    for (Py_ssize_t i = 0; i < w->n; i++) {
        total += w->pieces[i].len;
        if (w->pieces[i].str) {
            Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(w->pieces[i].str);
            if (m > maxchar) maxchar = m;
        }
    }
    PyObject *text = PyUnicode_New(total, maxchar);
    Py_ssize_t at = 0;
    if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) {
        char *out = (char *)PyUnicode_DATA(text);
        for (Py_ssize_t i = 0; i < w->n; i++) {
            const Piece *p = &w->pieces[i];
            memcpy(out + at, p->str ? PyUnicode_DATA(p->str) : p->ascii, (size_t)p->len);
            at += p->len;
        }
    } else {
        for (Py_ssize_t i = 0; i < w->n; i++) {
            const Piece *p = &w->pieces[i];
            if (p->str) {
                PyUnicode_CopyCharacters(text, at, p->str, 0, p->len);
            } else {
                for (Py_ssize_t j = 0; j < p->len; j++) PyUnicode_WRITE(PyUnicode_KIND(text), PyUnicode_DATA(text), at + j, p->ascii[j]);
            }
            at += p->len;
        }
    }
    for (Py_ssize_t i = 0; i < w->n_owned; i++) Py_DECREF(w->owned[i]);
    if (w->pieces != w->small) PyMem_Free(w->pieces);
    if (w->owned != w->small_owned) PyMem_Free(w->owned);
    return text;
}

/* The record's __dict__, kept alive until the text is made. */
static PyObject *fields(Writer *w, PyObject *record) { return own(w, PyObject_GenericGetDict(record, NULL)); }

static void add_quoted(Writer *w, PyObject *name) {
    ADD_LIT(w, "\"");
    add_str(w, name);
    ADD_LIT(w, "\"");
}

static void add_int(Writer *w, int slot, PyObject *number) {
    char *end = w->digits[slot] + sizeof w->digits[slot], *at = end;
    long long v = PyLong_AsLongLong(number);
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do *--at = (char)('0' + u % 10); while (u /= 10);
    if (v < 0) *--at = '-';
    add_ascii(w, at, end - at);
}

/* "filter_value_<i>", written straight into a new str. */
static PyObject *param_name(Py_ssize_t i) {
    char digits[24], *end = digits + sizeof digits, *at = end;
    do *--at = (char)('0' + i % 10); while (i /= 10);
    PyObject *name = PyUnicode_New(13 + (end - at), 127);
    memcpy(PyUnicode_DATA(name), "filter_value_", 13);
    memcpy((char *)PyUnicode_DATA(name) + 13, at, (size_t)(end - at));
    return name;
}

static PyObject *configure(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    Py_INCREF(args[0]);
    Py_INCREF(args[1]);
    Py_XDECREF(g_like);
    Py_XDECREF(g_operators);
    g_like = args[0];
    g_operators = args[1];
    Py_RETURN_NONE;
}

static PyObject *build(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *table = args[0];
    PyObject *sorting = nargs > 1 ? args[1] : Py_None;
    PyObject *filters = nargs > 2 ? args[2] : Py_None;
    PyObject *limit = nargs > 3 ? args[3] : Py_None;
    PyObject *offset = nargs > 4 ? args[4] : Py_None;

    Writer w;
    writer_init(&w);
    ADD_LIT(&w, "SELECT * FROM ");
    add_quoted(&w, table);

    PyObject *params = PyDict_New();
    if (filters != Py_None) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(filters); i++) {
            PyObject *filter = fields(&w, PyList_GET_ITEM(filters, i));
            PyObject *name = i < NAMES ? g_names[i] : own(&w, param_name(i));
            PyObject *value = PyDict_GetItemWithError(filter, s_match_value);
            PyObject *match_type = PyDict_GetItemWithError(filter, s_match_type);
            if (i == 0) ADD_LIT(&w, " WHERE ");
            else ADD_LIT(&w, " AND ");
            add_quoted(&w, PyDict_GetItemWithError(filter, s_column_name));
            if (match_type == g_like) {
                Writer p;
                writer_init(&p);
                ADD_LIT(&p, "%");
                add_str(&p, PyUnicode_CheckExact(value) ? value : own(&p, PyObject_Str(value)));
                ADD_LIT(&p, "%");
                PyObject *pattern = writer_finish(&p);
                PyDict_SetItem(params, name, pattern);
                Py_DECREF(pattern);
                ADD_LIT(&w, " ILIKE :");
            } else {
                PyDict_SetItem(params, name, value);
                ADD_LIT(&w, " ");
                add_str(&w, PyDict_GetItemWithError(g_operators, match_type));
                ADD_LIT(&w, " :");
            }
            add_str(&w, name);
        }
    }
    if (sorting != Py_None) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorting); i++) {
            PyObject *sort = fields(&w, PyList_GET_ITEM(sorting, i));
            if (i == 0) ADD_LIT(&w, " ORDER BY ");
            else ADD_LIT(&w, ", ");
            add_quoted(&w, PyDict_GetItemWithError(sort, s_column_name));
            ADD_LIT(&w, " ");
            add_str(&w, PyDict_GetItemWithError(fields(&w, PyDict_GetItemWithError(sort, s_order_type)), s_value));
        }
    }
    if (limit != Py_None) {
        ADD_LIT(&w, " LIMIT ");
        add_int(&w, 0, limit);
    }
    if (offset != Py_None) {
        ADD_LIT(&w, " OFFSET ");
        add_int(&w, 1, offset);
    }
    PyObject *text = writer_finish(&w);
    PyObject *result = PyTuple_Pack(2, text, params);
    Py_DECREF(text);
    Py_DECREF(params);
    return result;
}

static PyMethodDef methods[] = {
    {"configure", (PyCFunction)(void (*)(void))configure, METH_FASTCALL, NULL},
    {"build", (PyCFunction)(void (*)(void))build, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "bench_unchecked", NULL, -1, methods};

PyMODINIT_FUNC PyInit_bench_unchecked(void) {
    s_column_name = PyUnicode_InternFromString("column_name");
    s_match_type = PyUnicode_InternFromString("match_type");
    s_match_value = PyUnicode_InternFromString("match_value");
    s_order_type = PyUnicode_InternFromString("order_type");
    s_value = PyUnicode_InternFromString("_value_");
    for (int i = 0; i < NAMES; i++) g_names[i] = param_name(i);
    return PyModule_Create(&module_def);
}
