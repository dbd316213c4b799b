// What a hot call may remember: knowledge about a class, keyed by its
// version tag (which any change to the class or its bases renews), never
// knowledge about one instance. Instance attributes are read at every use.
// Nothing here keeps a caller's object alive: what is remembered is
// borrowed from a class's namespace while its tag stands, or compared only.
#pragma once

#include <cstdint>
#include <iterator>
#include <utility>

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
// A hot call sees each object's class once (`see`) and then reads through
// what it saw, each read checking only that the object keeps that class at
// that version: code run between the reads may change either.
template <size_t N>
class ClassFacts {
  static_assert(N <= 32, "dict_only is a bit mask");
  struct Facts {
    const FunctionDef* method[N] = {};
    std::uint32_t dict_only = 0;  // bit k: obj.<names[k]> is object.__getattribute__'s, and the class has no <names[k]>
    const void* found[N] = {};
  };
  struct Entry {
    PyTypeObject* type = nullptr;  // compared only: the tag names one state of one class
    unsigned tag = 0;
    Facts facts;
  };

 public:
  explicit ClassFacts(Name* const (&names)[N]) : names_(names) {}

  // The facts of one object's class, copied out (code run later may make
  // another class take their slot), and where the object keeps its
  // __dict__, for the reads of one call.
  class Seen {
    friend class ClassFacts;
    PyTypeObject* type_ = nullptr;
    unsigned tag_ = 0;  // 0: nothing known, every read the ordinary way
    std::uint32_t dict_only_ = 0;
    const FunctionDef* method_[N] = {};
    PyObject** dict_ = nullptr;

   public:
    // Whether obj still has the class seen, at the version seen.
    ZK_HOT_INLINE bool holds(PyObject* obj) const { return Py_TYPE(obj) == type_ && current_tag(type_) == tag_; }
  };
  ZK_HOT_INLINE Seen see(PyObject* obj) {
    Seen s;
    if (const Entry* e = entry(Py_TYPE(obj))) {
      s.type_ = e->type, s.tag_ = e->tag, s.dict_only_ = e->facts.dict_only;
      for (size_t k = 0; k < N; ++k) s.method_[k] = e->facts.method[k];
      s.dict_ = dict_slot(obj);
    }
    return s;
  }

  // obj.<names[k]>.
  ZK_HOT_INLINE Ref attribute(const Seen& s, PyObject* obj, size_t k) {
    if ((s.dict_only_ >> k & 1) && s.holds(obj))
      if (Ref v = slot_item(s.dict_, name_[k])) return v;
    return lookup(obj, k);
  }
  // The native function self.<names[k]> resolves to, or NULL where the
  // ordinary lookup is needed (the class gives something else, or the
  // instance's own attribute shadows it).
  ZK_HOT_INLINE const FunctionDef* own_method(const Seen& s, PyObject* self, size_t k) {
    const FunctionDef* d = s.method_[k];
    return d && s.holds(self) && !slot_has(s.dict_, name_[k]) ? d : nullptr;
  }
  // Whether self.<names[k]> is the class's own native function `def`, unshadowed.
  ZK_HOT_INLINE bool is_own(const Seen& s, PyObject* self, size_t k, const FunctionDef& def) {
    return own_method(s, self, k) == &def;
  }
  // obj.<names[k]>, for a single read.
  ZK_HOT_INLINE Ref attribute(PyObject* obj, size_t k) { return attribute(see(obj), obj, k); }
  // What the class lookup of names[k] found, for identity tests only.
  const void* found(PyTypeObject* t, size_t k) {
    const Entry* e = entry(t);
    return e ? e->facts.found[k] : nullptr;
  }

 private:
  // The ordinary lookup, off the hot path.
  ZK_NOINLINE Ref lookup(PyObject* obj, size_t k) { return getattr(obj, *names_[k]); }

  // The entry of t's current version, or NULL when it has no version tag
  // (then nothing about it is remembered).
  ZK_HOT_INLINE const Entry* entry(PyTypeObject* t) {
    // The class asked last is the one a call asks again, or the one before
    // it (a build's filters and sort keys are of two classes).
    if (last_->type == t && current_tag(t) == last_->tag) return last_;
    if (before_->type == t && current_tag(t) == before_->tag) {
      std::swap(last_, before_);
      return last_;
    }
    return search(t);
  }
  ZK_NOINLINE const Entry* search(PyTypeObject* t) {
    const unsigned tag = type_tag(t);
    if (tag == 0) return nullptr;
    // The names' objects, made before any entry can exist, for the reads
    // through an entry.
    for (size_t k = 0; k < N; ++k) name_[k] = *names_[k];
    for (Entry& e : entries_)
      if (e.tag == tag && e.type == t) return remember(&e);
    // Held: a key of the class's namespace may run code that frees it.
    const Ref hold = ref(reinterpret_cast<PyObject*>(t));
    Facts facts = learn(t);
    // A class changed while it was read gets a new tag: nothing is learnt.
    if (type_tag(t) != tag) return nullptr;
    Entry& e = entries_[next_++ % std::size(entries_)];
    e.facts = facts;
    e.type = t, e.tag = tag;
    return remember(&e);
  }
  const Entry* remember(Entry* e) {
    if (e != last_) before_ = std::exchange(last_, e);
    return e;
  }

  // What is found is kept for identity tests only; the lookups hold it.
  Facts learn(PyTypeObject* t) const {
    Facts f;
    if (!plain_namespaces(t) || !generic_getattr(t)) return f;
    for (size_t k = 0; k < N; ++k) {
      const Ref found = type_lookup(t, *names_[k]);
      f.found[k] = found.get();
      if (!found) f.dict_only |= std::uint32_t{1} << k;
      if (found && is_function(found.get())) f.method[k] = reinterpret_cast<FunctionObject*>(found.get())->def;
    }
    return f;
  }

  Name* const (&names_)[N];
  PyObject* name_[N] = {};  // names_[k]'s object, kept by its Name
  Entry entries_[8];
  Entry* last_ = entries_;
  Entry* before_ = entries_;
  size_t next_ = 0;
};

// What one class's lookup of a name along its MRO finds (as the interpreter
// looks up a special method), remembered for one call site per class
// version, for identity tests only. A class whose namespaces hold a key that
// is not an exact str is looked up every time, since that lookup may run code.
class TypeFinds {
 public:
  explicit TypeFinds(Name& name) : name_(name) {}
  ZK_HOT_INLINE const void* operator()(PyTypeObject* t) {
    if (t == type_ && current_tag(t) == tag_) return found_;
    return learn(t);
  }

 private:
  ZK_NOINLINE const void* learn(PyTypeObject* t) {
    const unsigned tag = type_tag(t);
    if (tag == 0 || !plain_namespaces(t)) return type_found(t, name_);
    const void* found = type_found(t, name_);
    if (type_tag(t) == tag) type_ = t, tag_ = tag, found_ = found;
    return found;
  }

  Name& name_;
  PyTypeObject* type_ = nullptr;  // compared only: the tag names one state of one class
  unsigned tag_ = 0;
  const void* found_ = nullptr;
};

// What super(owner, obj).<name> finds for an object of one class, for one
// call site per class version and owner: the native function super_found
// gives.
class SuperFinds {
 public:
  explicit SuperFinds(Name& name) : name_(name) {}
  ZK_HOT_INLINE const FunctionDef* operator()(PyObject* obj, PyObject* owner) {
    // super() with a class for obj reads that class's MRO, not its type's.
    if (PyType_Check(obj)) return nullptr;
    PyTypeObject* t = Py_TYPE(obj);
    if (t == type_ && owner == owner_ && current_tag(t) == tag_) return found_;
    return learn(t, owner);
  }

 private:
  ZK_NOINLINE const FunctionDef* learn(PyTypeObject* t, PyObject* owner) {
    // A key that is not an exact str may run code at each lookup: then
    // super() itself looks, once, as it does for Python.
    if (!plain_namespaces(t)) return nullptr;
    const unsigned tag = type_tag(t);
    const FunctionDef* found = super_found(t, owner, name_);
    if (tag && type_tag(t) == tag) type_ = t, owner_ = owner, tag_ = tag, found_ = found;
    return found;
  }

  Name& name_;
  PyTypeObject* type_ = nullptr;  // compared only: the tag names one state of one class
  PyObject* owner_ = nullptr;     // compared only: in type_'s MRO, or nothing is found
  unsigned tag_ = 0;
  const FunctionDef* found_ = nullptr;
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
    if (cls == cls_ && Py_TYPE(cls) == meta_ && current_tag(reinterpret_cast<PyTypeObject*>(cls)) == cls_tag_ &&
        current_tag(meta_) == meta_tag_)
      return values_;
    return learn(cls);
  }
  // Moves on each time other attributes are learnt: what a caller derives
  // from the attributes alone holds while it stands.
  unsigned generation() const { return generation_; }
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
    ++generation_;
    return values_;
  }

  Name* const (&names_)[N];
  PyObject* cls_ = nullptr;  // compared only: the tags name one state of one class
  PyTypeObject* meta_ = nullptr;
  unsigned cls_tag_ = 0, meta_tag_ = 0, generation_ = 0;
  PyObject* values_[N] = {};  // borrowed: the class's namespace holds them while its tag stands
};

}  // namespace zk
