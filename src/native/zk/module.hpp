// Module bodies and classes.
//
// `ZK_MODULE(name, body)` gives a module its multi-phase definition and its
// one exported PyInit_<name>. The create slot refuses a second interpreter;
// the exec slot runs `body` once per process (the same module object again
// is a no-op, a new one is refused). A body that fails can be retried: after
// a missing dependency is installed, say.
#pragma once

#include <initializer_list>

#include "binder.hpp"
#include "builtins.hpp"

namespace zk {

class Module {
  PyObject* dict_;
  Ref name_;

 public:
  explicit Module(PyObject* m)
      : dict_(PyModule_GetDict(m)), name_(own(PyModule_GetNameObject(m))) {}

  PyObject* name() const { return name_.get(); }

  void set(const char* key, const Ref& value) { check(PyDict_SetItemString(dict_, key, value.get())); }
  Ref get(const char* key) const {
    PyObject* v = PyDict_GetItemString(dict_, key);
    if (!v) raise(PyExc_NameError, "name '%s' is not defined", key);
    return ref(v);
  }

  // import <module> (as <alias>): binds the top-level package, or the module
  // itself when `alias` is given.
  Ref import(const char* module, const char* alias = nullptr) {
    Ref top = own(PyImport_ImportModuleLevel(module, dict_, nullptr, nullptr, 0));
    Ref bound = alias ? own(PyImport_ImportModule(module)) : std::move(top);
    set(alias ? alias : module, bound);
    return bound;
  }

  // from <module> import <names...>, bound in the order given. `level` counts
  // the leading dots of a relative import.
  void from(const char* module, std::initializer_list<const char*> names, int level = 0) {
    Ref fromlist = names_tuple(names);
    Ref mod = own(PyImport_ImportModuleLevel(module, dict_, nullptr, fromlist.get(), level));
    for (const char* n : names) {
      PyObject* v = PyObject_GetAttrString(mod.get(), n);
      if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
        PyErr_Clear();
        Ref modname = own(PyObject_GetAttrString(mod.get(), "__name__"));
        raise(PyExc_ImportError, "cannot import name '%s' from '%U'", n, modname.get());
      }
      set(n, Ref::steal(v));
    }
  }

  // A function of this module, not bound to any name.
  Ref function(const FunctionDef& d, PyObject* qualname = nullptr) {
    Ref q = qualname ? ref(qualname) : own(PyUnicode_InternFromString(d.name));
    return make_function(d, name_.get(), q.get(), dict_);
  }
  // def <name>(...): a module-level function bound under its name.
  Ref def(const FunctionDef& d) {
    Ref f = function(d);
    set(d.name, f);
    return f;
  }
};

// The built-in of that name, taken once at module exec.
inline Ref builtin(const char* key) {
  Ref builtins = own(PyImport_ImportModule("builtins"));
  return own(PyObject_GetAttrString(builtins.get(), key));
}

// class <name>(<bases>): made as the interpreter makes a class statement: the
// most derived metaclass of the bases, its __prepare__, the namespace filled
// in statement order, then the metaclass call.
class ClassBuilder {
  Module& m_;
  Ref name_, qualname_, bases_, meta_, ns_;

  static PyObject* calculate_meta(PyObject* bases) {
    PyTypeObject* winner = &PyType_Type;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
      PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
      if (PyType_IsSubtype(winner, t)) continue;
      if (PyType_IsSubtype(t, winner)) {
        winner = t;
        continue;
      }
      raise_text(PyExc_TypeError,
                 "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
                 "metaclasses of all its bases");
    }
    return reinterpret_cast<PyObject*>(winner);
  }

 public:
  ClassBuilder(Module& m, const char* name, std::initializer_list<PyObject*> bases, const char* doc = nullptr,
               const char* qualname = nullptr)
      : m_(m), name_(str(name)), qualname_(str(qualname ? qualname : name)) {
    bases_ = own(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
    Py_ssize_t i = 0;
    for (PyObject* b : bases) PyTuple_SET_ITEM(bases_.get(), i++, ref(b).release());
    meta_ = ref(calculate_meta(bases_.get()));
    static Name prepare_name{"__prepare__"};
    Ref prepare = getattr(meta_, prepare_name);
    ns_ = call(prepare, name_, bases_);
    set("__module__", ref(m.name()));
    set("__qualname__", qualname_.copy());
    if (doc) set("__doc__", str(doc));
  }

  void set(const char* key, const Ref& value) { setitem(ns_.get(), interned(key).get(), value.get()); }

  // The class's __annotations__: the texts of the field types, in order.
  void annotations(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Ref d = own(PyDict_New());
    for (auto& [field, text] : fields) check(PyDict_SetItemString(d.get(), field, str(text).get()));
    set("__annotations__", d);
  }

  Ref function(const FunctionDef& d) {
    Ref q = own(PyUnicode_FromFormat("%U.%s", qualname_.get(), d.name));
    return m_.function(d, q.get());
  }
  Ref method(const FunctionDef& d) {
    Ref f = function(d);
    set(d.name, f);
    return f;
  }
  void staticmethod(const FunctionDef& d) { set(d.name, own(PyStaticMethod_New(function(d).get()))); }
  void classmethod(const FunctionDef& d) { set(d.name, own(PyClassMethod_New(function(d).get()))); }
  // A method wrapped by a decorator of the module, e.g. abstractmethod.
  void decorated(const FunctionDef& d, PyObject* decorator) { set(d.name, call(decorator, function(d))); }

  // Calls the metaclass, then tells each of the class's own functions its
  // defining class (what super() needs).
  Ref finish() {
    Ref cls = call(meta_, name_, bases_, ns_);
    static Name dict_name{"__dict__"};
    Ref dict = getattr(cls, dict_name);
    Ref values = own(PyMapping_Values(dict.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
      PyObject* f = unwrap_method(PyList_GET_ITEM(values.get(), i));
      if (is_function(f)) {
        auto* fo = reinterpret_cast<FunctionObject*>(f);
        if (!fo->owner) fo->owner = ref(cls.get()).release();
      }
    }
    return cls;
  }
};

// super(<defining class>, self).<name>
inline Ref super_attr(const Args& a, PyObject* self, PyObject* name) {
  Ref sup = call(reinterpret_cast<PyObject*>(&PySuper_Type), a.owner(), self);
  return getattr(sup, name);
}

namespace detail {

inline PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
  static int64_t main_interpreter = -1;
  int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (main_interpreter == -1) {
    main_interpreter = current;
    if (current == -1) return nullptr;
  } else if (main_interpreter != current) {
    PyErr_SetString(PyExc_ImportError, msg::kInterpreterChange);
    return nullptr;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (!name) return nullptr;
  PyObject* m = PyModule_NewObject(name);
  Py_DECREF(name);
  return m;
}

template <void (*BodyFn)(Module&)>
int exec_module(PyObject* m, const char* short_name) noexcept {
  static PyObject* executed = nullptr;
  if (executed) {
    if (executed == m) return 0;
    PyErr_Format(PyExc_RuntimeError, msg::kReinit, short_name);
    return -1;
  }
  executed = m;
  Py_INCREF(m);
  try {
    ::zk::function_type();
    ::zk::take_builtins();
    Module mod(m);
    BodyFn(mod);
    return 0;
  } catch (PyError&) {
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  }
  Py_CLEAR(executed);
  return -1;
}

}  // namespace detail

}  // namespace zk

#define ZK_MODULE(name, body)                                                                       \
  static int zk_exec_##name(PyObject* m) { return ::zk::detail::exec_module<body>(m, #name); }      \
  static PyModuleDef_Slot zk_slots_##name[] = {                                                    \
      {Py_mod_create, reinterpret_cast<void*>(::zk::detail::create_module)},                        \
      {Py_mod_exec, reinterpret_cast<void*>(zk_exec_##name)},                                       \
      {0, nullptr},                                                                                 \
  };                                                                                                \
  static PyModuleDef zk_def_##name = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,            \
                                      zk_slots_##name, nullptr, nullptr, nullptr};                  \
  PyMODINIT_FUNC PyInit_##name(void) { return PyModuleDef_Init(&zk_def_##name); }
