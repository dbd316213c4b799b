// The builtins snapshot: the interpreter's and the standard library's own
// functions that the fast paths stand in for, taken once when the first
// module executes and held for the life of the process. A fast path compares
// what a lookup finds with these, by identity (and code), before it takes
// the shorter road.
#pragma once

#include "lookup.hpp"

namespace zk {

struct Builtins {
  PyObject* object_getattribute = nullptr;  // object.__getattribute__
  PyObject* object_class = nullptr;         // object.__class__
  PyObject* type_getattribute = nullptr;    // type.__getattribute__
  PyObject* type_instancecheck = nullptr;   // type.__instancecheck__
  PyObject* abc_instancecheck = nullptr;    // abc.ABCMeta.__instancecheck__
  PyObject* abc_globals = nullptr;          // where that function finds its helper
  PyObject* enum_value = nullptr;           // enum.Enum.value
  PyObject* enum_value_get = nullptr;       // type(enum.Enum.value).__get__
  PyObject* enum_value_fget = nullptr;      // enum.Enum.value.fget
  PyObject* enum_value_get_code = nullptr;  // the code of each, as exec found it
  PyObject* enum_value_fget_code = nullptr;
};
inline Builtins builtins_;

inline Name n_instancecheck{"__instancecheck__"};
inline Name n_abc_instancecheck{"_abc_instancecheck"};
inline Name n_class{"__class__"};
inline Name n_dunder_get{"__get__"};
inline Name n_fget{"fget"};
inline Name n_value_attr{"value"};
inline Name n_raw_value{"_value_"};

inline PyObject* type_attribute(PyTypeObject* t, PyObject* name) {
  Ref v = type_lookup(t, name);
  if (!v) raise(PyExc_SystemError, "%s has no attribute %U", t->tp_name, name);
  return v.release();
}

// What the fast paths compare against, each held for the life of the process.
inline void take_builtins() {
  Builtins& b = builtins_;
  if (b.type_getattribute) return;
  b.object_getattribute = type_attribute(&PyBaseObject_Type, n_getattribute);
  b.object_class = type_attribute(&PyBaseObject_Type, n_class);
  b.type_getattribute = type_attribute(&PyType_Type, n_getattribute);
  b.type_instancecheck = type_attribute(&PyType_Type, n_instancecheck);
  Ref abc = own(PyImport_ImportModule("abc"));
  Ref abcmeta = own(PyObject_GetAttrString(abc.get(), "ABCMeta"));
  Ref check_fn = PyType_Check(abcmeta.get())
                     ? type_lookup(reinterpret_cast<PyTypeObject*>(abcmeta.get()), n_instancecheck)
                     : Ref();
  if (check_fn && PyFunction_Check(check_fn.get())) {
    b.abc_globals = ref(PyFunction_GET_GLOBALS(check_fn.get())).release();
    b.abc_instancecheck = check_fn.release();
  }
  Ref enum_mod = own(PyImport_ImportModule("enum"));
  Ref enum_cls = own(PyObject_GetAttrString(enum_mod.get(), "Enum"));
  Ref value = PyType_Check(enum_cls.get()) ? type_lookup(reinterpret_cast<PyTypeObject*>(enum_cls.get()), n_value_attr)
                                           : Ref();
  Ref fget = value ? own_dict_item(value.get(), n_fget) : Ref();
  Ref get = value ? type_lookup(Py_TYPE(value.get()), n_dunder_get) : Ref();
  if (value && fget && get && PyFunction_Check(get.get()) && PyFunction_Check(fget.get())) {
    b.enum_value = value.release();
    b.enum_value_get_code = ref(PyFunction_GET_CODE(get.get())).release();
    b.enum_value_fget_code = ref(PyFunction_GET_CODE(fget.get())).release();
    b.enum_value_get = get.release();
    b.enum_value_fget = fget.release();
  }
}

}  // namespace zk
