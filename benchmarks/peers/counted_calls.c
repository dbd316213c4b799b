/* The loop the instruction counts are taken in: run(fn, args, n) calls fn(*args) n times,
 * each call made inside zelkor_counted_call, the one function callgrind collects in
 * (--toggle-collect). Built by the benchmark with its symbols, it gives callgrind a name to
 * toggle on in interpreters that are stripped as well as in those that are not.
 *
 * It stands where itertools.starmap's step stood: the call and what it runs are counted,
 * dropping the result is not (a deque consuming the starmap dropped it outside the step).
 *
 *   run(fn, args_tuple, n)
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Kept out of line and uncloned, so that callgrind finds it under its own name; the result
 * is stored through a pointer so that the call is not a tail jump out of it. */
#if defined(_MSC_VER)
#define COUNTED __declspec(noinline)
#elif defined(__clang__)
#define COUNTED __attribute__((noinline))
#else
#define COUNTED __attribute__((noinline, noclone))
#endif

COUNTED void zelkor_counted_call(PyObject *fn, PyObject *args, PyObject **result) {
    *result = PyObject_Call(fn, args, NULL);
}

static PyObject *run(PyObject *self, PyObject *argv) {
    PyObject *fn, *args, *result;
    Py_ssize_t n;
    (void)self;
    if (!PyArg_ParseTuple(argv, "OO!n:run", &fn, &PyTuple_Type, &args, &n)) {
        return NULL;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        zelkor_counted_call(fn, args, &result);
        if (result == NULL) {
            return NULL;
        }
        Py_DECREF(result);
    }
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"run", run, METH_VARARGS, "run(fn, args, n): fn(*args) n times, each call inside zelkor_counted_call."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "bench_counted_calls", NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_bench_counted_calls(void) {
    return PyModule_Create(&module);
}
