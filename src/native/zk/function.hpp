// The one function type of all zelkor modules (its binder is binder.hpp).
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

#define ZK_ABI_VERSION 2
#define ZK_TEXT_OF(x) ZK_TEXT_OF_(x)
#define ZK_TEXT_OF_(x) #x
inline constexpr int kAbiVersion = ZK_ABI_VERSION;
inline constexpr const char* kRegistryName = "_zelkor_native_abi" ZK_TEXT_OF(ZK_ABI_VERSION);
inline constexpr const char* kGlobalsWatchName = "zelkor.globals_watch";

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
    // Made once per process and never freed: every module's watcher
    // callback and reads use it for as long as the process runs.
    static GlobalsWatch watch;
    check(PyModule_AddObject(mod.get(), "globals_watch",
                             own(PyCapsule_New(&watch, kGlobalsWatchName, nullptr)).release()));
    detail::start_globals_watch(watch);
    detail::globals_watch = &watch;
    check(PyModule_AddIntConstant(mod.get(), "abi", kAbiVersion));
    check(PyModule_AddIntConstant(mod.get(), "basicsize", static_cast<long>(sizeof(FunctionObject))));
    check(PyDict_SetItemString(modules, kRegistryName, mod.get()));
    detail::function_type = reinterpret_cast<PyTypeObject*>(type.release());
    return detail::function_type;
  }
  Ref abi = getattr(registry, Ref(str("abi")).get());
  Ref type = getattr(registry, Ref(str("function")).get());
  Ref watch = getattr(registry, Ref(str("globals_watch")).get());
  if (PyLong_AsLong(abi.get()) != kAbiVersion || !PyType_Check(type.get()) ||
      reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize != static_cast<Py_ssize_t>(sizeof(FunctionObject)) ||
      !PyCapsule_IsValid(watch.get(), kGlobalsWatchName))
    raise_text(PyExc_ImportError, "zelkor native modules of different builds are loaded into one process");
  detail::globals_watch = static_cast<GlobalsWatch*>(PyCapsule_GetPointer(watch.get(), kGlobalsWatchName));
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
