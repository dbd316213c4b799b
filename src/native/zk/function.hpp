// The one function type of all zelkor modules, and the argument binder.
//
// The type is created by the first module that loads and is found by the
// others under an ABI-versioned name in sys.modules, so every native function
// of the package has the same type. Its slots only touch the Python objects
// of the instance. Calls go through the per-instance vectorcall pointer,
// which points into the module that made the function: binding, type checks
// and the body all run in that module's code, and no C++ exception ever
// leaves it.
#pragma once

#include <span>

#include <structmember.h>

#include "ref.hpp"
#include "lookup.hpp"
#include "messages.hpp"

namespace zk {

// How a parameter (or a result) is checked at the call boundary.
enum class Kind : unsigned char {
  Any,
  Str,         // exactly str
  List,        // exactly list
  ListOrNone,  // exactly list, or None
  Int,         // exact int; other numbers through int()
  IntOrNone,   // as Int, or None
  Dict,        // results only: exactly dict, or None
};

struct Param {
  const char* name;
  const char* annotation = nullptr;
  Kind kind = Kind::Any;
};

struct FunctionObject;

// The bound arguments of one call, in parameter order.
struct Args {
  FunctionObject* fn;
  PyObject* const* v;
  PyObject* kwargs;  // the collected **kwargs, or NULL

  PyObject* operator[](size_t i) const { return v[i]; }
  inline Ref global(PyObject* name) const;
  inline PyObject* owner() const;
};

using Body = Ref (*)(Args&);
using Entry = PyObject* (*)(Args&) noexcept;

struct FunctionDef {
  const char* name;
  std::span<const Param> params = {};
  const char* varkw = nullptr;  // name of the **kwargs parameter
  const char* varkw_annotation = nullptr;
  const char* returns = nullptr;  // return annotation text
  Kind result = Kind::Any;
  unsigned none_defaults = 0;  // that many trailing parameters default to None
  const char* doc = nullptr;
  Entry entry = nullptr;
};

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FunctionDef* def;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* annotations;
  PyObject* dict;
  PyObject* defaults;
  PyObject* kwdefaults;
  PyObject* globals;
  PyObject* owner;       // the defining class, once the class exists
  PyObject* params;      // tuple of the parameter names, interned
  PyObject* varkw;       // name of **kwargs or NULL
  PyObject* weakrefs;
};

#define ZK_ABI_VERSION 1
#define ZK_TEXT_OF(x) ZK_TEXT_OF_(x)
#define ZK_TEXT_OF_(x) #x
inline constexpr int kAbiVersion = ZK_ABI_VERSION;
inline constexpr const char* kRegistryName = "_zelkor_native_abi" ZK_TEXT_OF(ZK_ABI_VERSION);

// --- the type's slots (shared by every module: plain C, no exceptions) ------

namespace detail {

inline int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
  Py_VISIT(f->dict);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->globals);
  Py_VISIT(f->owner);
  Py_VISIT(f->params);
  Py_VISIT(f->varkw);
  return 0;
}

inline int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->owner);
  Py_CLEAR(f->params);
  Py_CLEAR(f->varkw);
  return 0;
}

inline void fn_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<FunctionObject*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

inline PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

inline PyObject* fn_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FunctionObject*>(self)->qualname, self);
}

// Functions pickle by reference, as Python functions do.
inline PyObject* fn_reduce(PyObject* self, PyObject*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_INCREF(f->qualname);
  return f->qualname;
}

inline PyObject* get_slot(PyObject* v) {
  PyObject* r = v ? v : Py_None;
  Py_INCREF(r);
  return r;
}

// A settable text attribute (`__name__`, `__qualname__`).
template <size_t Offset>
PyObject* get_text(PyObject* self, void*) {
  return get_slot(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset));
}
template <size_t Offset>
int set_text(PyObject* self, PyObject* value, void* closure) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(closure));
    return -1;
  }
  PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
  Py_INCREF(value);
  Py_XSETREF(*slot, value);
  return 0;
}
// An attribute that takes any value, or None on deletion (`__doc__`, `__module__`).
template <size_t Offset>
int set_any(PyObject* self, PyObject* value, void*) {
  PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
  PyObject* v = value ? value : Py_None;
  Py_INCREF(v);
  Py_XSETREF(*slot, v);
  return 0;
}
inline int is_tuple(PyObject* o) { return PyTuple_Check(o); }
inline int is_dict(PyObject* o) { return PyDict_Check(o); }
// `__defaults__` (tuple or None) and `__kwdefaults__` (dict or None).
template <size_t Offset, int (*Check)(PyObject*)>
int set_optional(PyObject* self, PyObject* value, void* closure) {
  if (value == Py_None) value = nullptr;
  if (value && !Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", Check == is_tuple ? "__defaults__" : "__kwdefaults__",
                 static_cast<const char*>(closure));
    return -1;
  }
  PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
  Py_XINCREF(value);
  Py_XSETREF(*slot, value);
  return 0;
}

inline PyObject* get_annotations(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
  Py_INCREF(f->annotations);
  return f->annotations;
}
inline int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_XINCREF(value);
  Py_XSETREF(f->annotations, value);
  return 0;
}

// inspect.signature() reads this: the parameters with their defaults and
// annotation texts, made from the instance's own attributes at each read.
// inspect.Parameter(name, kind, default=..., annotation=...), or NULL.
inline Ref make_parameter(PyObject* parameter, PyObject* kwnames, PyObject* name, PyObject* kind, PyObject* dflt,
                          PyObject* annotation) {
  PyObject* argv[] = {name, kind, dflt, annotation};
  return Ref::steal(PyObject_Vectorcall(parameter, argv, 2, kwnames));
}

// The annotation text of `name`, or `missing`; an empty Ref with an error set.
// Owned: making a Parameter runs code that may reassign __annotations__.
inline Ref annotation_of(FunctionObject* f, PyObject* name, PyObject* missing) {
  try {
    Ref ann = f->annotations ? held_dict_item(f->annotations, name) : Ref();
    return ann ? std::move(ann) : ref(missing);
  } catch (PyError&) {
    return Ref();
  }
}

// Each step owns what it made; a NULL returns with the exception set.
inline PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return nullptr;
  Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
  Ref signature = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
  if (!parameter || !signature) return nullptr;
  Ref empty = Ref::steal(PyObject_GetAttrString(parameter.get(), "empty"));
  Ref positional = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
  Ref var_keyword = Ref::steal(PyObject_GetAttrString(parameter.get(), "VAR_KEYWORD"));
  Ref kwnames = Ref::steal(Py_BuildValue("(ss)", "default", "annotation"));
  Ref list = Ref::steal(PyList_New(0));
  Ref return_key = Ref::steal(PyUnicode_InternFromString("return"));
  if (!empty || !positional || !var_keyword || !kwnames || !list || !return_key) return nullptr;
  // Held: building a Parameter runs Python code, which may reassign __defaults__.
  const Ref defaults = ref(f->defaults);
  auto add = [&](PyObject* name, PyObject* kind, PyObject* dflt) {
    Ref ann = annotation_of(f, name, empty.get());
    if (!ann) return false;
    Ref p = make_parameter(parameter.get(), kwnames.get(), name, kind, dflt, ann.get());
    return p && PyList_Append(list.get(), p.get()) == 0;
  };
  const Py_ssize_t n = PyTuple_GET_SIZE(f->params);
  const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* dflt = i >= n - ndefaults ? PyTuple_GET_ITEM(defaults.get(), i - (n - ndefaults)) : empty.get();
    if (!add(PyTuple_GET_ITEM(f->params, i), positional.get(), dflt)) return nullptr;
  }
  if (f->varkw && !add(f->varkw, var_keyword.get(), empty.get())) return nullptr;
  Ref ret = annotation_of(f, return_key.get(), empty.get());
  Ref names = Ref::steal(Py_BuildValue("(s)", "return_annotation"));
  if (!ret || !names) return nullptr;
  PyObject* argv[] = {list.get(), ret.get()};
  return PyObject_Vectorcall(signature.get(), argv, 1, names.get());
}

inline PyObject* get_globals(PyObject* self, void*) {
  return get_slot(reinterpret_cast<FunctionObject*>(self)->globals);
}

#define ZK_OFFSET(field) offsetof(::zk::FunctionObject, field)

inline PyGetSetDef fn_getset[] = {
    {"__name__", get_text<ZK_OFFSET(name)>, set_text<ZK_OFFSET(name)>, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", get_text<ZK_OFFSET(qualname)>, set_text<ZK_OFFSET(qualname)>, nullptr,
     const_cast<char*>("__qualname__")},
    {"__module__", get_text<ZK_OFFSET(module)>, set_any<ZK_OFFSET(module)>, nullptr, nullptr},
    {"__doc__", get_text<ZK_OFFSET(doc)>, set_any<ZK_OFFSET(doc)>, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__defaults__", get_text<ZK_OFFSET(defaults)>, set_optional<ZK_OFFSET(defaults), is_tuple>, nullptr,
     const_cast<char*>("tuple")},
    {"__kwdefaults__", get_text<ZK_OFFSET(kwdefaults)>, set_optional<ZK_OFFSET(kwdefaults), is_dict>, nullptr,
     const_cast<char*>("dict")},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, ZK_OFFSET(vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, ZK_OFFSET(dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, ZK_OFFSET(weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, fn_getset},
    {Py_tp_methods, fn_methods},
    {Py_tp_members, fn_members},
    {0, nullptr},
};

// No dot in the name: the type's own __module__ must not shadow the
// instances' __module__ descriptor.
inline PyType_Spec fn_spec = {
    "zelkor_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL,
    fn_slots,
};

#undef ZK_OFFSET

// This module's view of the shared type, set when the module executes.
inline PyTypeObject* function_type = nullptr;

}  // namespace detail

// Finds the function type that an earlier module registered, or creates and
// registers it.
inline PyTypeObject* function_type() {
  if (detail::function_type) return detail::function_type;
  PyObject* modules = PyImport_GetModuleDict();
  // Held: reading its attributes could run code that drops it from sys.modules.
  const Ref held_registry = ref(PyDict_GetItemString(modules, kRegistryName));
  PyObject* registry = held_registry.get();
  if (!registry) {
    Ref type = own(PyType_FromSpec(&detail::fn_spec));
    Ref mod = own(PyModule_New(kRegistryName));
    check(PyModule_AddObject(mod.get(), "function", ref(type.get()).release()));
    check(PyModule_AddIntConstant(mod.get(), "abi", kAbiVersion));
    check(PyModule_AddIntConstant(mod.get(), "basicsize", static_cast<long>(sizeof(FunctionObject))));
    check(PyDict_SetItemString(modules, kRegistryName, mod.get()));
    detail::function_type = reinterpret_cast<PyTypeObject*>(type.release());
    return detail::function_type;
  }
  Ref abi = getattr(registry, Ref(str("abi")).get());
  Ref type = getattr(registry, Ref(str("function")).get());
  if (PyLong_AsLong(abi.get()) != kAbiVersion || !PyType_Check(type.get()) ||
      reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize != static_cast<Py_ssize_t>(sizeof(FunctionObject)))
    raise_text(PyExc_ImportError, "zelkor native modules of different builds are loaded into one process");
  detail::function_type = reinterpret_cast<PyTypeObject*>(type.release());
  return detail::function_type;
}

inline bool is_function(PyObject* o) { return detail::function_type && Py_TYPE(o) == detail::function_type; }

inline Ref Args::global(PyObject* name) const {
  PyObject* v = PyDict_GetItemWithError(fn->globals, name);
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    fail();
  }
  return ref(v);
}

inline PyObject* Args::owner() const { return fn->owner; }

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
  f->vectorcall = detail::vectorcall;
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

// The function object under a staticmethod/classmethod wrapper, or the
// object itself.
inline PyObject* unwrap_method(PyObject* o) {
  if (Py_TYPE(o) == &PyStaticMethod_Type || Py_TYPE(o) == &PyClassMethod_Type) {
    PyObject* inner = PyObject_GetAttrString(o, "__func__");
    if (!inner) {
      PyErr_Clear();
      return o;
    }
    Py_DECREF(inner);  // still owned by the wrapper
    return inner;
  }
  return o;
}

}  // namespace zk
