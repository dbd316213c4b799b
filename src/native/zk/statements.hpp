// What some Python statements do, for module bodies that stand for them:
// for-loops and unpacking, imports inside a function body, `with`, and
// calls with **mapping.
#pragma once

#include "function.hpp"

namespace zk {

// next(it): the next item, or an empty Ref when the iterator is exhausted.
inline Ref next(PyObject* it) {
  PyObject* v = PyIter_Next(it);
  if (!v && PyErr_Occurred()) fail();
  return Ref::steal(v);
}

inline Ref iter(PyObject* o) { return own(PyObject_GetIter(o)); }

// `a, b, c = o`, with the interpreter's messages.
template <size_t N>
void unpack(PyObject* o, Ref (&out)[N]) {
  const auto n = static_cast<Py_ssize_t>(N);
  if ((PyTuple_CheckExact(o) || PyList_CheckExact(o)) && PySequence_Fast_GET_SIZE(o) == n) {
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (size_t i = 0; i < N; ++i) out[i] = ref(items[i]);
    return;
  }
  PyObject* it = PyObject_GetIter(o);
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(o)->tp_iter == nullptr && !PySequence_Check(o)) {
      PyErr_Clear();
      raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(o)->tp_name);
    }
    fail();
  }
  Ref items = Ref::steal(it);
  for (size_t i = 0; i < N; ++i) {
    out[i] = next(it);
    if (!out[i]) raise(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", static_cast<int>(N),
                       static_cast<int>(i));
  }
  if (next(it)) {
#if PY_VERSION_HEX >= 0x030E0000
    // From 3.14 the interpreter also says how long a tuple, list or dict is.
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o) || PyDict_CheckExact(o))
      raise(PyExc_ValueError, "too many values to unpack (expected %d, got %zd)", static_cast<int>(N),
            PyDict_CheckExact(o) ? PyDict_GET_SIZE(o) : Py_SIZE(o));
#endif
    raise(PyExc_ValueError, "too many values to unpack (expected %d)", static_cast<int>(N));
  }
}

// The `import` statement run inside a function body: through the current
// builtins' __import__, looked up at each call, as the interpreter does.
inline Ref import_module(PyObject* name, PyObject* globals, PyObject* fromlist) {
  static Name import_name{"__import__"};
  PyObject* builtins = PyEval_GetBuiltins();
  PyObject* import = builtins ? PyDict_GetItemWithError(builtins, import_name) : nullptr;
  if (!import) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
    fail();
  }
  Ref hold = ref(import);
  return call(hold, name, globals, Py_None, fromlist ? fromlist : Py_None, Ref(integer(0)));
}

// `from <module> import <name>` inside a function body.
inline Ref import_from(PyObject* module_name, PyObject* name, PyObject* globals) {
  Ref fromlist = tuple(ref(name));
  Ref mod = import_module(module_name, globals, fromlist.get());
  if (PyObject* v = PyObject_GetAttr(mod.get(), name)) return Ref::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
  PyErr_Clear();
  Ref full = own(PyUnicode_FromFormat("%U.%U", module_name, name));
  if (PyObject* v = PyImport_GetModule(full.get())) return Ref::steal(v);
  if (PyErr_Occurred()) fail();
  PyObject* path = PyModule_Check(mod.get()) ? PyModule_GetFilenameObject(mod.get()) : nullptr;
  if (!path) PyErr_Clear();
  Ref location = Ref::steal(path);
  Ref message = location ? own(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, module_name,
                                                    location.get()))
                         : own(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name,
                                                    module_name));
  PyErr_SetImportError(message.get(), module_name, location ? location.get() : Py_None);
  fail();
}

// The one-item list [v].
inline Ref list_of(PyObject* v) {
  Ref l = own(PyList_New(1));
  PyList_SET_ITEM(l.get(), 0, ref(v).release());
  return l;
}

// len(o) as a Python int, for comparisons that must match `len(o) == k`.
inline Py_ssize_t length(PyObject* o) {
  Py_ssize_t n = PyObject_Size(o);
  if (n < 0) fail();
  return n;
}

// f(**mapping): a dict is copied, any other object goes through dict() first.
inline Ref call_with_mapping(PyObject* f, PyObject* mapping) {
  if (mapping == Py_None) raise_text(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
  Ref kwargs = PyDict_CheckExact(mapping) ? own(PyDict_Copy(mapping))
                                          : call(reinterpret_cast<PyObject*>(&PyDict_Type), mapping);
  Ref no_args = own(PyTuple_New(0));
  return own(PyObject_Call(f, no_args.get(), kwargs.get()));
}

// The special method `name` of `o`, looked up on its type as the with
// statement does, and bound to `o`.
inline Ref special_method(PyObject* o, PyObject* name) {
  Ref f = type_lookup(Py_TYPE(o), name);
  if (!f) {
    PyErr_SetObject(PyExc_AttributeError, name);
    fail();
  }
  // Held through __get__, which may drop it from the class.
  const Ref type = ref(reinterpret_cast<PyObject*>(Py_TYPE(o)));
  if (descrgetfunc get = Py_TYPE(f.get())->tp_descr_get) return own(get(f.get(), o, type.get()));
  return f;
}

// with <manager> as <value>: <body(value)>. __exit__ sees the exception of
// the body (and runs while it is being handled, so one raised inside chains
// to it); a true result from __exit__ suppresses it and `suppressed()` is
// returned in place of the body's result.
template <class F>
Ref with_context(PyObject* manager, F&& body, Ref (*suppressed)()) {
  static Name n_enter{"__enter__"};
  static Name n_exit{"__exit__"};
  Ref enter = special_method(manager, n_enter);
  Ref exit = special_method(manager, n_exit);
  Ref value = call(enter);
  Ref result;
  try {
    result = body(value.get());
  } catch (PyError&) {
    PyObject *type, *exc, *tb;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (tb) PyException_SetTraceback(exc, tb);
    Ref t = Ref::steal(type), e = Ref::steal(exc), b = Ref::steal(tb ? tb : ref(Py_None).release());
    PyObject *saved_type, *saved_value, *saved_tb;
    PyErr_GetExcInfo(&saved_type, &saved_value, &saved_tb);
    PyErr_SetExcInfo(ref(t.get()).release(), ref(e.get()).release(), ref(b.get()).release());
    PyObject* r = PyObject_CallFunctionObjArgs(exit.get(), t.get(), e.get(), b.get(), nullptr);
    PyErr_SetExcInfo(saved_type, saved_value, saved_tb);
    Ref swallow = own(r);
    if (truth(swallow.get())) return suppressed();
    PyErr_Restore(t.release(), e.release(), b.get() == Py_None ? nullptr : b.release());
    throw;
  }
  call(exit, Py_None, Py_None, Py_None);
  return result;
}

}  // namespace zk
