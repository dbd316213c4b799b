// Lookups that hold what they read. A dict lookup whose key meets another
// key of the same hash runs that key's __eq__, and a type lookup may do the
// same in a class's namespace: Python code that can replace an instance's
// __dict__, its __class__ or a class attribute while the lookup is under
// way. So every lookup here holds the object it reads from for the whole
// lookup and owns its result before it lets that object go.
#pragma once

#include <cstdint>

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

// Where obj's __dict__ is kept, or NULL when it has none. The place is
// fixed by the class's layout for the object's lifetime (a __class__
// assignment keeps the layout); the dict in it may be replaced at any time.
// _PyObject_GetDictPtr is private, and declared on every version we build
// for (3.9 to 3.15); for a managed dict (3.11+) it makes the dict first,
// which is what an attribute store would do.
ZK_HOT_INLINE PyObject** dict_slot(PyObject* obj) {
  PyTypeObject* tp = Py_TYPE(obj);
  bool has_dict = tp->tp_dictoffset != 0;
  // Py_TPFLAGS_MANAGED_DICT is declared from 3.11 on (the dict kept before
  // the object); before, tp_dictoffset alone says where the dict is.
#ifdef Py_TPFLAGS_MANAGED_DICT
  has_dict = has_dict || (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT);
#endif
  return has_dict ? _PyObject_GetDictPtr(obj) : nullptr;
}

// The dict in `slot`, held, or an empty Ref (no slot, or no dict made yet).
ZK_HOT_INLINE Ref slot_dict(PyObject** slot) { return slot ? ref(*slot) : Ref(); }

// Whether the dict in `slot` has an entry `name`. PyDict_Contains says so
// without the thread-state read that telling a miss from an error would take.
ZK_HOT_INLINE bool slot_has(PyObject** slot, PyObject* name) {
  const Ref dict = slot_dict(slot);
  return dict && check(PyDict_Contains(dict.get(), name)) != 0;
}

// The dict in `slot`'s [name], owned, or an empty Ref (no dict, or no entry).
ZK_HOT_INLINE Ref slot_item(PyObject** slot, PyObject* name) {
  const Ref dict = slot_dict(slot);
  if (!dict) return Ref();
  PyObject* v = PyDict_GetItemWithError(dict.get(), name);
  if (!v && PyErr_Occurred()) fail();
  return ref(v);
}
// obj.__dict__[name], owned, or an empty Ref (no dict, or no entry).
ZK_HOT_INLINE Ref own_dict_item(PyObject* obj, PyObject* name) { return slot_item(dict_slot(obj), name); }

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

// The class's version tag as it stands, 0 when it has none valid: for
// comparing with a tag seen before, never assigning one.
ZK_HOT_INLINE unsigned current_tag(PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x030C0000
  // The field tp_version_tag, read directly, exists on 3.9 to 3.15; from
  // 3.12 on a change to the class sets it to 0, so a nonzero tag is valid.
  return t->tp_version_tag;
#else
  // Before, Py_TPFLAGS_VALID_VERSION_TAG says whether it holds.
  return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
#endif
}

// The class's valid version tag, assigned if it has none yet; 0 when it
// cannot have one (tags ran out, or a base cannot be tagged): then nothing
// about it is remembered.
ZK_HOT_INLINE unsigned type_tag(PyTypeObject* t) {
  if (const unsigned tag = current_tag(t)) return tag;
#if PY_VERSION_HEX >= 0x030C0000
  // PyUnstable_Type_AssignVersionTag is declared from 3.12 on.
  return assign_tag(t);
#else
  // 3.9 to 3.11 have no call for it: a tag is assigned by a lookup through
  // the type cache.
  _PyType_Lookup(t, n_getattribute);
  return current_tag(t);
#endif
}

// --- module globals ---------------------------------------------------------

// Module globals are read through a dict watcher where the interpreter has
// them (PyDict_AddWatcher and PyDict_Watch, public from 3.12 on). The
// interpreter has only a few watcher ids, so the whole process shares one,
// kept with the function type's registry: every event on any watched dict
// moves `epoch` on, and a value remembered at an epoch is still the dict's
// own while the epoch stands. Before 3.12, or when no id was free, `id` is
// -1 and every read is a lookup.
struct GlobalsWatch {
  int id = -1;
  std::uint64_t epoch = 1;
};

namespace detail {

// The process's one GlobalsWatch, found or made with the registry.
inline GlobalsWatch* globals_watch = nullptr;

#if PY_VERSION_HEX >= 0x030C0000
inline int globals_changed(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
  ++globals_watch->epoch;
  return 0;
}
#endif

// A new GlobalsWatch with a watcher id of its own, when one is free.
inline void start_globals_watch(GlobalsWatch& w) {
#if PY_VERSION_HEX >= 0x030C0000
  w.id = PyDict_AddWatcher(globals_changed);
  if (w.id < 0) PyErr_Clear();
#else
  (void)w;
#endif
}

// Whether every key of the dict is an exact str, so that a lookup in it
// runs no code and may be skipped.
inline bool str_keys_only(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject* key;
  while (PyDict_Next(dict, &pos, &key, nullptr))
    if (!PyUnicode_CheckExact(key)) return false;
  return true;
}

}  // namespace detail

// One global of a module, read by its functions at each use: `globals[name]`,
// or NameError. Only a borrowed pointer is remembered, and only while the
// watched dict, which holds the value, stands unchanged.
class ModuleGlobal {
  Name name_;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* dict_ = nullptr;
  PyObject* value_ = nullptr;
  std::uint64_t epoch_ = 0;
#endif

  ZK_HOT_INLINE PyObject* lookup(PyObject* globals) {
    PyObject* v = PyDict_GetItemWithError(globals, name_);
    if (!v) missing();
    return v;
  }
  [[noreturn]] ZK_NOINLINE void missing() {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_.get());
    fail();
  }

#if PY_VERSION_HEX >= 0x030C0000
  ZK_NOINLINE Ref watch(PyObject* globals) {
    const GlobalsWatch& w = *detail::globals_watch;
    const bool watched = w.id >= 0 && PyDict_Watch(w.id, globals) == 0;
    if (!watched) PyErr_Clear();
    // Taken before the lookup: a colliding key's __eq__ that changes the
    // dict moves the epoch on, and then nothing is remembered.
    const std::uint64_t epoch = w.epoch;
    PyObject* v = lookup(globals);
    // A dict with other keys is read each time, as the interpreter does,
    // since their comparisons may run code.
    if (watched && epoch == w.epoch && detail::str_keys_only(globals)) {
      dict_ = globals;
      value_ = v;
      epoch_ = epoch;
    }
    return ref(v);
  }
#endif

 public:
  explicit ModuleGlobal(const char* name) : name_{name} {}
  ModuleGlobal(const ModuleGlobal&) = delete;
  ModuleGlobal& operator=(const ModuleGlobal&) = delete;

  ZK_HOT_INLINE Ref read(PyObject* globals) {
#if PY_VERSION_HEX >= 0x030C0000
    if (epoch_ == detail::globals_watch->epoch && dict_ == globals) return ref(value_);
    return watch(globals);
#else
    return ref(lookup(globals));
#endif
  }
};

}  // namespace zk
