// Lookups that hold what they read. A dict lookup whose key meets another
// key of the same hash runs that key's __eq__, and a type lookup may do the
// same in a class's namespace: Python code that can replace an instance's
// __dict__, its __class__ or a class attribute while the lookup is under
// way. So every lookup here holds the object it reads from for the whole
// lookup and owns its result before it lets that object go.
#pragma once

#include "ref.hpp"

namespace zk {

inline Name n_getattribute{"__getattribute__"};

// dict[key] as an owned reference, or an empty Ref when the key is missing.
// A key of the dict whose hash collides with `key` runs its __eq__, which may
// replace or clear the dict: it is held for the whole lookup, and the result
// is owned before it is let go, as the interpreter's own lookups do.
inline Ref held_dict_item(PyObject* dict, PyObject* key) {
  const Ref hold = ref(dict);
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (!v && PyErr_Occurred()) fail();
  return ref(v);
}

// The __dict__ of obj, held, or an empty Ref (no dict, or none made yet).
// _PyObject_GetDictPtr is private, and declared on every version we build
// for (3.9 to 3.15); for a managed dict (3.11+) it makes the dict first,
// which is what an attribute store would do.
inline Ref instance_dict(PyObject* obj) {
  PyTypeObject* tp = Py_TYPE(obj);
  bool has_dict = tp->tp_dictoffset != 0;
  // Py_TPFLAGS_MANAGED_DICT is declared from 3.11 on (the dict kept before
  // the object); before, tp_dictoffset alone says where the dict is.
#ifdef Py_TPFLAGS_MANAGED_DICT
  has_dict = has_dict || (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT);
#endif
  if (!has_dict) return Ref();
  PyObject** slot = _PyObject_GetDictPtr(obj);
  return slot ? ref(*slot) : Ref();
}

// Whether obj.__dict__ has an entry `name`. PyDict_Contains says so without
// the thread-state read that telling a miss from an error would take.
inline bool has_dict_item(PyObject* obj, PyObject* name) {
  const Ref dict = instance_dict(obj);
  return dict && check(PyDict_Contains(dict.get(), name)) != 0;
}

// obj.__dict__[name], owned, or an empty Ref (no dict, or no entry).
inline Ref own_dict_item(PyObject* obj, PyObject* name) {
  const Ref dict = instance_dict(obj);
  if (!dict) return Ref();
  PyObject* v = PyDict_GetItemWithError(dict.get(), name);
  if (!v && PyErr_Occurred()) fail();
  return ref(v);
}

// The type's attribute `name` found along its MRO, owned, or an empty Ref.
// _PyType_Lookup is private and declared on every version we build for (3.9
// to 3.15); it holds the MRO itself while it reads, and its result is
// borrowed, so it is owned here before anything else can run.
inline Ref type_lookup(PyTypeObject* t, PyObject* name) { return ref(_PyType_Lookup(t, name)); }
// What t's lookup of `name` finds, for identity tests with objects the caller
// holds: the borrowed result is compared, never used.
inline const void* type_found(PyTypeObject* t, PyObject* name) { return _PyType_Lookup(t, name); }
inline bool type_finds(PyTypeObject* t, PyObject* name, PyObject* expected) { return type_found(t, name) == expected; }

// Whether cls.<name> for a class of metaclass `meta` is computed by
// type.__getattribute__: either directly, or past a metaclass that only adds
// a __getattr__ hook, which runs after that lookup fails.
inline bool type_getattribute_is_types(PyTypeObject* meta) {
  static const void* const types_own = type_found(&PyType_Type, n_getattribute);
  return meta->tp_getattro == PyType_Type.tp_getattro || type_found(meta, n_getattribute) == types_own;
}

// Whether every key of every namespace along t's MRO is an exact str, so
// that no lookup in them can run Python code. A class statement's namespace
// may hold other keys (type() copies the dict it is given as it is); then
// the fast paths learn nothing about the class, since reading ahead would
// run that code where Python does not.
inline bool plain_namespaces(PyTypeObject* t) {
  // tp_mro, read directly, is the MRO on 3.9 to 3.15 (no public accessor).
  PyObject* mro = t->tp_mro;
  if (!mro) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    // A static type's namespace is made from its C tables, all str keys. Its
    // tp_dict field is NULL from 3.12 on (the dict lives in the interpreter
    // state); a heap type's, read directly, is its namespace on 3.9 to 3.15.
    if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE)) continue;
    PyObject* dict = base->tp_dict;
    if (!dict) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    while (PyDict_Next(dict, &pos, &key, nullptr))
      if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

#if PY_VERSION_HEX >= 0x030C0000
ZK_NOINLINE inline unsigned assign_tag(PyTypeObject* t) {
  return PyUnstable_Type_AssignVersionTag(t) ? t->tp_version_tag : 0;
}
#endif

// The class's valid version tag, assigned if it has none yet; 0 when it
// cannot have one (tags ran out, or a base cannot be tagged): then nothing
// about it is remembered.
inline unsigned type_tag(PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x030C0000
  // PyUnstable_Type_AssignVersionTag is declared from 3.12 on; the field
  // tp_version_tag, read directly, exists on 3.9 to 3.15, and from 3.12 on
  // a change to the class sets it to 0, so a nonzero tag is a valid one.
  if (const unsigned tag = t->tp_version_tag) return tag;
  return assign_tag(t);
#else
  // 3.9 to 3.11 have no call for it: a tag is assigned by a lookup through
  // the type cache, and Py_TPFLAGS_VALID_VERSION_TAG says whether it holds.
  if (!(t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) _PyType_Lookup(t, n_getattribute);
  return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
#endif
}

}  // namespace zk
