// What a hot call may remember: knowledge about a class, keyed by its
// version tag (which any change to the class or its bases renews), never
// knowledge about one instance. Instance attributes are read at every use.
// Nothing here keeps a caller's object alive: what is remembered is
// borrowed from a class's namespace while its tag stands, or compared only.
#pragma once

#include <iterator>

#include "builtins.hpp"
#include "function.hpp"

namespace zk {

// Whether obj.<name> is computed by object.__getattribute__: either the
// type's getattro is the generic one, or the type adds only a __getattr__
// hook, which the interpreter consults after the generic lookup fails.
inline bool generic_getattr(PyTypeObject* tp) {
  return tp->tp_getattro == PyObject_GenericGetAttr ||
         type_finds(tp, n_getattribute, builtins_.object_getattribute);
}


// The native function that super(owner, self).<name> finds for an instance
// of `type`, read as super() reads it: the first class after `owner` in the
// type's MRO whose own namespace holds `name`. NULL where super() itself
// must be asked (something else is found, owner is not in the MRO, or the
// MRO holds a class whose namespace is not a plain dict of its own).
// tp_mro and a heap type's tp_dict, read directly, are the MRO and the
// namespace on 3.9 to 3.15 (a static type's tp_dict is NULL from 3.12 on).
// The MRO is held, and with it every class read; each result is used before
// the next lookup, which may run a colliding key's __eq__.
inline const FunctionDef* super_found(PyTypeObject* type, PyObject* owner, PyObject* name) {
  if (!type->tp_mro) return nullptr;
  const Ref mro = ref(type->tp_mro);
  const Py_ssize_t n = PyTuple_GET_SIZE(mro.get());
  Py_ssize_t i = 0;
  while (i < n && PyTuple_GET_ITEM(mro.get(), i) != owner) ++i;
  for (++i; i < n; ++i) {
    auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
    if (!(cls->tp_flags & Py_TPFLAGS_HEAPTYPE) || !cls->tp_dict) return nullptr;
    PyObject* found = PyDict_GetItemWithError(cls->tp_dict, name);
    if (found) return is_function(found) ? reinterpret_cast<FunctionObject*>(found)->def : nullptr;
    if (PyErr_Occurred()) fail();
  }
  return nullptr;
}

// What a class's attribute lookup gives for a fixed set of names, learnt once
// per version of the class: for each name, the native function it resolves
// to (or none), and whether the class has no attribute of that name at all,
// so that an instance attribute of that name is its __dict__ entry alone.
//
// Each question copies out only the fact it asks for: code run later in the
// caller may make another class take the slot.
template <size_t N>
class ClassFacts {
 public:
  explicit ClassFacts(Name* const (&names)[N]) : names_(names) {}

  // What the class lookup of names[k] found, for identity tests only.
  const void* found(PyTypeObject* t, size_t k) {
    const Facts* f = of(t);
    return f ? f->found[k] : nullptr;
  }
  // The native function self.<names[k]> resolves to, or NULL where the
  // ordinary lookup is needed (the class gives something else, or the
  // instance's own attribute shadows it).
  ZK_HOT_INLINE const FunctionDef* own_method(PyObject* self, size_t k) {
    const Facts* f = of(Py_TYPE(self));
    const FunctionDef* d = f ? f->method[k] : nullptr;
    return d && !has_dict_item(self, *names_[k]) ? d : nullptr;
  }
  // Whether self.<names[k]> is the class's own native function `def`, unshadowed.
  ZK_HOT_INLINE bool is_own(PyObject* self, size_t k, const FunctionDef& def) { return own_method(self, k) == &def; }
  // The native function super(owner, self).<names[k]> finds, or NULL where
  // super() must be asked. Learnt with the class's other facts for the
  // first owner asked about; another owner is looked up each time.
  ZK_HOT_INLINE const FunctionDef* super_method(PyObject* self, PyObject* owner, size_t k) {
    // super() with a class for self reads that class's MRO, not its type's.
    if (PyType_Check(self)) return nullptr;
    const Facts* f = of(Py_TYPE(self), owner);
    if (f && f->super_owner == owner) return f->super_method[k];
    return super_found(Py_TYPE(self), owner, *names_[k]);
  }
  // self.<names[k]>.
  ZK_HOT_INLINE Ref attribute(PyObject* self, size_t k) {
    const Facts* f = of(Py_TYPE(self));
    if (f && f->dict_only[k])
      if (Ref v = own_dict_item(self, *names_[k])) return v;
    return lookup(self, k);
  }

 private:
  // The ordinary lookup, off the hot path.
  ZK_NOINLINE Ref lookup(PyObject* self, size_t k) { return getattr(self, *names_[k]); }

  struct Facts {
    const FunctionDef* method[N] = {};
    bool dict_only[N] = {};  // obj.<name> is object.__getattribute__'s, and the class has no <name>
    const void* found[N] = {};
    PyObject* super_owner = nullptr;  // compared only: the owner super_method was learnt for
    const FunctionDef* super_method[N] = {};
  };
  struct Entry {
    PyTypeObject* type = nullptr;  // compared only: the tag names one state of one class
    unsigned tag = 0;
    Facts facts;
  };

  // The facts of t's current version, or NULL when it has no version tag
  // (then nothing about it is remembered).
  ZK_HOT_INLINE const Facts* of(PyTypeObject* t, PyObject* owner = nullptr) {
    const unsigned tag = type_tag(t);
    if (tag == 0) return nullptr;
    // The class asked last is the one a call asks again.
    if (entries_[last_].tag == tag && entries_[last_].type == t) return &entries_[last_].facts;
    return search(t, tag, owner);
  }
  ZK_NOINLINE const Facts* search(PyTypeObject* t, unsigned tag, PyObject* owner) {
    for (size_t i = 0; i < std::size(entries_); ++i)
      if (entries_[i].tag == tag && entries_[i].type == t) return &entries_[last_ = i].facts;
    // Held: a key of the class's namespace may run code that frees it.
    const Ref hold = ref(reinterpret_cast<PyObject*>(t));
    Facts facts = learn(t, owner);
    // A class changed while it was read gets a new tag: nothing is learnt.
    if (type_tag(t) != tag) return nullptr;
    last_ = next_++ % std::size(entries_);
    Entry& e = entries_[last_];
    e.facts = facts;
    e.type = t, e.tag = tag;
    return &e.facts;
  }

  // What is found is kept for identity tests only; the lookups hold it.
  Facts learn(PyTypeObject* t, PyObject* owner) const {
    Facts f;
    if (!plain_namespaces(t)) return f;
    if (owner) {
      f.super_owner = owner;
      for (size_t k = 0; k < N; ++k) f.super_method[k] = super_found(t, owner, *names_[k]);
    }
    if (!generic_getattr(t)) return f;
    for (size_t k = 0; k < N; ++k) {
      const Ref found = type_lookup(t, *names_[k]);
      f.found[k] = found.get();
      f.dict_only[k] = !found;
      if (found && is_function(found.get())) f.method[k] = reinterpret_cast<FunctionObject*>(found.get())->def;
    }
    return f;
  }

  Name* const (&names_)[N];
  Entry entries_[8];
  size_t next_ = 0, last_ = 0;
};

// Class attributes cls.<names...>, remembered for one call site while
// neither the class nor its metaclass changes. They are remembered only
// where type.__getattribute__ answers for the metaclass and gives each as a
// plain attribute of the class (no descriptor of either), and no key of
// either's namespaces can run code, so reading them together, ahead of where
// Python reads each, is the same as reading them one by one.
template <size_t N>
class ClassAttrCache {
 public:
  explicit ClassAttrCache(Name* const (&names)[N]) : names_(names) {}

  // The attributes, borrowed from the class's namespace, or NULL where they
  // must be read the ordinary way, each where Python reads it.
  ZK_HOT_INLINE PyObject* const* plain(PyObject* cls) {
    if (cls == cls_ && Py_TYPE(cls) == meta_ && type_tag(reinterpret_cast<PyTypeObject*>(cls)) == cls_tag_ &&
        type_tag(meta_) == meta_tag_)
      return values_;
    return learn(cls);
  }
  // cls.<names[k]>.
  Ref get(PyObject* cls, size_t k) {
    if (PyObject* const* v = plain(cls)) return ref(v[k]);
    return class_getattr(cls, *names_[k]);
  }

 private:
  ZK_NOINLINE PyObject* const* learn(PyObject* cls) {
    cls_ = nullptr;
    if (!PyType_Check(cls)) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    PyTypeObject* meta = Py_TYPE(cls);
    if (!type_getattribute_is_types(meta) || !plain_namespaces(type) || !plain_namespaces(meta)) return nullptr;
    const unsigned cls_tag = type_tag(type), meta_tag = type_tag(meta);
    if (!cls_tag || !meta_tag) return nullptr;
    for (size_t k = 0; k < N; ++k) {
      PyObject* meta_attr = _PyType_Lookup(meta, *names_[k]);
      if (meta_attr && Py_TYPE(meta_attr)->tp_descr_get && Py_TYPE(meta_attr)->tp_descr_set) return nullptr;
      PyObject* v = _PyType_Lookup(type, *names_[k]);
      if (!v || Py_TYPE(v)->tp_descr_get) return nullptr;
      values_[k] = v;
    }
    cls_ = cls, meta_ = meta, cls_tag_ = cls_tag, meta_tag_ = meta_tag;
    return values_;
  }

  Name* const (&names_)[N];
  PyObject* cls_ = nullptr;  // compared only: the tags name one state of one class
  PyTypeObject* meta_ = nullptr;
  unsigned cls_tag_ = 0, meta_tag_ = 0;
  PyObject* values_[N] = {};  // borrowed: the class's namespace holds them while its tag stands
};

}  // namespace zk
