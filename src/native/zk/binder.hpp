// The argument binder: (args, nargs, kwnames) bound to a function's
// parameters with the interpreter's messages, the boundary checks of the
// parameter kinds, the result checks, and the trampoline that runs a body.
// A function is made here, with the binder as its vectorcall.
#pragma once

#include "function.hpp"

namespace zk {

// --- argument binding -----------------------------------------------------

inline constexpr size_t kMaxParams = 8;

namespace detail {

[[noreturn]] inline void count_error(const FunctionDef& d, Py_ssize_t nreq, Py_ssize_t nmax, Py_ssize_t given) {
  bool exact = nreq == nmax;
  Py_ssize_t expected = exact || given < nreq ? nreq : nmax;
  const char* how = exact ? "exactly" : given < nreq ? "at least" : "at most";
  raise(PyExc_TypeError, msg::kPositionalCount, d.name, how, expected, expected == 1 ? "" : "s", given);
}

inline Py_ssize_t find_param(PyObject* params, PyObject* key) {
  Py_ssize_t n = PyTuple_GET_SIZE(params);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyTuple_GET_ITEM(params, i) == key) return i;
  for (Py_ssize_t i = 0; i < n; ++i) {
    int eq = PyUnicode_Compare(PyTuple_GET_ITEM(params, i), key);
    if (eq == 0) return i;
    if (eq == -1 && PyErr_Occurred()) fail();
  }
  return -1;
}

// The converted arguments of one call, owned until the call returns.
struct Held {
  PyObject* items[kMaxParams];
  unsigned count = 0;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    while (count) Py_DECREF(items[--count]);
  }
  PyObject* hold(PyObject* v) {
    if (!v) fail();
    return items[count++] = v;
  }
};

// An `int` parameter: exact ints as they come, other numbers through int().
inline PyObject* as_int(const char* param, PyObject* v, Held& held) {
  if (PyLong_CheckExact(v)) return v;
  if (!PyNumber_Check(v)) raise(PyExc_TypeError, msg::kArgType, param, "int", Py_TYPE(v)->tp_name);
  return held.hold(PyNumber_Long(v));
}

inline PyObject* check_param(const Param& p, PyObject* v, Held& held) {
  switch (p.kind) {
    case Kind::Str:
      if (!PyUnicode_CheckExact(v)) raise(PyExc_TypeError, msg::kArgType, p.name, "str", Py_TYPE(v)->tp_name);
      return v;
    case Kind::ListOrNone:
      if (v == Py_None) return v;
      [[fallthrough]];
    case Kind::List:
      if (!PyList_CheckExact(v)) raise(PyExc_TypeError, msg::kArgType, p.name, "list", Py_TYPE(v)->tp_name);
      return v;
    case Kind::IntOrNone:
      if (v == Py_None) return v;
      [[fallthrough]];
    case Kind::Int:
      return as_int(p.name, v, held);
    default:
      return v;
  }
}

// A result declared str, list or dict is exactly that type or None; one
// declared int converts other numbers with int() and refuses the rest (int()
// would also parse a text, which is no number).
inline Ref check_result(Kind kind, Ref r) {
  PyTypeObject* want = nullptr;
  const char* name = nullptr;
  switch (kind) {
    case Kind::Str: want = &PyUnicode_Type, name = "str"; break;
    case Kind::List: want = &PyList_Type, name = "list"; break;
    case Kind::Dict: want = &PyDict_Type, name = "dict"; break;
    case Kind::Int:
      if (PyLong_CheckExact(r.get())) return r;
      if (!PyNumber_Check(r.get())) raise(PyExc_TypeError, msg::kExpected, "int", Py_TYPE(r.get())->tp_name);
      return own(PyNumber_Long(r.get()));
    default: return r;
  }
  if (Py_TYPE(r.get()) != want && r.get() != Py_None) raise(PyExc_TypeError, msg::kExpected, name, Py_TYPE(r.get())->tp_name);
  return r;
}

// Binds (args, nargs, kwnames) to the parameters, then runs the body.
inline PyObject* bind_and_call(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const FunctionDef& d = *f->def;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  const Py_ssize_t n = PyTuple_GET_SIZE(f->params);
  if (n == 0 && !f->varkw) {
    if (nargs > 0) raise(PyExc_TypeError, msg::kNoArgs, d.name, "takes no arguments", nargs);
    if (nkw > 0) raise(PyExc_TypeError, msg::kNoKwargs, d.name, "takes no keyword arguments");
  }
  // Held for the whole call: converting an argument (__index__) or the body
  // itself may reassign __defaults__, and the slots borrow from this tuple.
  const Ref held_defaults = ref(f->defaults);
  PyObject* defaults = held_defaults.get();
  const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
  // Parameter j defaults to defaults[j - first_default]: the last ones, as
  // for a Python function, also when __defaults__ was set longer.
  const Py_ssize_t first_default = n - ndefaults;
  const Py_ssize_t nreq = first_default > 0 ? first_default : 0;
  if (nargs > n) count_error(d, nreq, n, nargs);

  PyObject* slots[kMaxParams];
  Held held;
  // By position only, the common call: defaults fill the rest, and only the
  // type checks remain.
  if (nkw == 0 && !f->varkw && nargs >= nreq) {
    for (Py_ssize_t i = 0; i < n; ++i)
      slots[i] = check_param(d.params[i], i < nargs ? args[i] : PyTuple_GET_ITEM(defaults, i - first_default), held);
    Args a{f, slots, nullptr};
    return d.entry(a);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  for (Py_ssize_t i = nargs; i < n; ++i) slots[i] = nullptr;
  PyObject* const* kwvalues = args + nargs;
  // The keywords that filled a parameter: at most one per parameter.
  Py_ssize_t used[kMaxParams];
  size_t nused = 0;
  for (Py_ssize_t j = nargs; j < n; ++j) {
    PyObject* pname = PyTuple_GET_ITEM(f->params, j);
    for (Py_ssize_t k = 0; k < nkw && !slots[j]; ++k)
      if (PyTuple_GET_ITEM(kwnames, k) == pname) slots[j] = kwvalues[k], used[nused++] = k;
    for (Py_ssize_t k = 0; k < nkw && !slots[j]; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      if (PyUnicode_Check(key) && PyUnicode_Compare(key, pname) == 0) slots[j] = kwvalues[k], used[nused++] = k;
      else if (PyErr_Occurred()) fail();
    }
    if (!slots[j]) {
      if (j < nreq) count_error(d, nreq, n, j);
      slots[j] = PyTuple_GET_ITEM(defaults, j - first_default);
    }
  }
  Ref kwargs;
  if (f->varkw) kwargs = own(PyDict_New());
  for (Py_ssize_t k = 0; nused < static_cast<size_t>(nkw) && k < nkw; ++k) {
    bool filled = false;
    for (size_t u = 0; u < nused; ++u) filled |= used[u] == k;
    if (filled) continue;
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, msg::kKeywordsStrings, d.name);
    Py_ssize_t j = find_param(f->params, key);
    if (j >= 0) raise(PyExc_TypeError, msg::kMultipleValues, d.name, key);
    if (!kwargs) raise(PyExc_TypeError, msg::kUnexpectedKeyword, d.name, key);
    check(PyDict_SetItem(kwargs.get(), key, kwvalues[k]));
  }
  for (Py_ssize_t i = 0; i < n; ++i) slots[i] = check_param(d.params[i], slots[i], held);
  Args a{f, slots, kwargs.get()};
  return d.entry(a);
}

// The vectorcall of every function this module makes.
inline PyObject* vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  try {
    return bind_and_call(reinterpret_cast<FunctionObject*>(self), args, nargsf, kwnames);
  } catch (PyError&) {
    return nullptr;
  } catch (std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// Whether no parameter of `d` is checked and none collects keywords.
inline bool unchecked(const FunctionDef& d) {
  if (d.varkw) return false;
  for (const Param& p : d.params)
    if (p.kind != Kind::Any) return false;
  return true;
}

// The vectorcall of a function whose parameters are none of them checked
// (self, cls, an argument of any type): a call that gives every one by
// position runs the body on the arguments as they come.
inline PyObject* vectorcall_unchecked(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if ((!kwnames || PyTuple_GET_SIZE(kwnames) == 0) && PyVectorcall_NARGS(nargsf) == PyTuple_GET_SIZE(f->params)) {
    Args a{f, args, nullptr};
    return f->def->entry(a);
  }
  return vectorcall(self, args, nargsf, kwnames);
}

}  // namespace detail

// A local declared as `kind` (dict, list, str: exactly that type or None;
// int: other numbers through int()).
inline Ref expect(Kind kind, Ref value) { return detail::check_result(kind, std::move(value)); }

// A local declared Optional[int]: None and exact ints as they come, other
// numbers through int(), anything else refused.
inline Ref expect_int_or_none(Ref value) {
  PyObject* v = value.get();
  if (v == Py_None || PyLong_CheckExact(v)) return value;
  if (!PyNumber_Check(v)) raise(PyExc_TypeError, msg::kExpectedInt, "int", Py_TYPE(v)->tp_name);
  return own(PyNumber_Long(v));
}

// The trampoline of a body: compiled into the module that defines it, so a
// C++ exception never crosses into another module's code.
template <Body F>
PyObject* entry(Args& a) noexcept {
  try {
    Ref r = F(a);
    return detail::check_result(a.fn->def->result, std::move(r)).release();
  } catch (PyError&) {
    return nullptr;
  } catch (std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// A new function object for `d`, of module `module` (its dotted name) with
// the given globals.
inline Ref make_function(const FunctionDef& d, PyObject* module, PyObject* qualname, PyObject* globals) {
  PyTypeObject* type = function_type();
  if (d.params.size() > kMaxParams) raise(PyExc_SystemError, "%s: too many parameters", d.name);
  auto* f = PyObject_GC_New(FunctionObject, type);
  if (!f) fail();
  // From here on the fields must be valid for dealloc before anything can fail.
  f->vectorcall = detail::unchecked(d) ? detail::vectorcall_unchecked : detail::vectorcall;
  f->def = &d;
  f->name = f->qualname = f->doc = f->annotations = f->dict = f->defaults = f->kwdefaults = f->owner = f->params =
      f->varkw = f->weakrefs = nullptr;
  f->module = ref(module).release();
  f->globals = ref(globals).release();
  Ref self = Ref::steal(reinterpret_cast<PyObject*>(f));
  PyObject_GC_Track(f);
  f->name = own(PyUnicode_InternFromString(d.name)).release();
  f->qualname = ref(qualname).release();
  f->doc = d.doc ? str(d.doc).release() : ref(Py_None).release();
  Ref params = own(PyTuple_New(static_cast<Py_ssize_t>(d.params.size())));
  Ref annotations = own(PyDict_New());
  Py_ssize_t i = 0;
  for (const Param& p : d.params) {
    Ref pname = own(PyUnicode_InternFromString(p.name));
    if (p.annotation) check(PyDict_SetItem(annotations.get(), pname.get(), str(p.annotation).get()));
    PyTuple_SET_ITEM(params.get(), i++, pname.release());
  }
  if (d.varkw) {
    Ref kw = own(PyUnicode_InternFromString(d.varkw));
    if (d.varkw_annotation) check(PyDict_SetItem(annotations.get(), kw.get(), str(d.varkw_annotation).get()));
    f->varkw = kw.release();
  }
  if (d.returns) check(PyDict_SetItemString(annotations.get(), "return", str(d.returns).get()));
  f->params = params.release();
  f->annotations = annotations.release();
  if (d.none_defaults) {
    Ref dflt = own(PyTuple_New(d.none_defaults));
    for (unsigned k = 0; k < d.none_defaults; ++k) PyTuple_SET_ITEM(dflt.get(), k, ref(Py_None).release());
    f->defaults = dflt.release();
  }
  return self;
}

}  // namespace zk
