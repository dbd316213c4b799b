// Fast paths that keep behaviour, and the caches they rely on: attribute
// reads, method lookups and isinstance tests of a hot call made without the
// interpreter's Python-level detours where the objects are its own, falling
// back to the ordinary way whenever they might differ.
//
// What may be remembered is knowledge about a class, keyed by its version
// tag (which any change to the class or its bases renews): never knowledge
// about one instance. Instance attributes are read at every use.
#pragma once

#include <cstdint>
#include <iterator>

#include "function.hpp"
#include "lookup.hpp"

namespace zk {

// --- What the interpreter would do, without its detours --------------------
//
// Each helper below computes exactly what the ordinary operation computes,
// taking a shorter road only where the objects involved are the interpreter's
// or the standard library's own (compared by identity with what exec took);
// anything else goes the ordinary way.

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

// Whether obj.<name> is computed by object.__getattribute__: either the
// type's getattro is the generic one, or the type adds only a __getattr__
// hook, which the interpreter consults after the generic lookup fails.
inline bool generic_getattr(PyTypeObject* tp) {
  return tp->tp_getattro == PyObject_GenericGetAttr ||
         type_finds(tp, n_getattribute, builtins_.object_getattribute);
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
  const FunctionDef* own_method(PyObject* self, size_t k) {
    const Facts* f = of(Py_TYPE(self));
    const FunctionDef* d = f ? f->method[k] : nullptr;
    return d && !has_dict_item(self, *names_[k]) ? d : nullptr;
  }
  // Whether self.<names[k]> is the class's own native function `def`, unshadowed.
  bool is_own(PyObject* self, size_t k, const FunctionDef& def) { return own_method(self, k) == &def; }
  // self.<names[k]>.
  Ref attribute(PyObject* self, size_t k) {
    const Facts* f = of(Py_TYPE(self));
    if (f && f->dict_only[k])
      if (Ref v = own_dict_item(self, *names_[k])) return v;
    return getattr(self, *names_[k]);
  }

 private:
  struct Facts {
    const FunctionDef* method[N] = {};
    bool dict_only[N] = {};  // obj.<name> is object.__getattribute__'s, and the class has no <name>
    const void* found[N] = {};
  };
  struct Entry {
    PyTypeObject* type = nullptr;  // compared only: the tag names one state of one class
    unsigned tag = 0;
    Facts facts;
  };

  // The facts of t's current version, or NULL when it has no version tag
  // (then nothing about it is remembered).
  ZK_HOT_INLINE const Facts* of(PyTypeObject* t) {
    const unsigned tag = type_tag(t);
    if (tag == 0) return nullptr;
    // The class asked last is the one a call asks again.
    if (entries_[last_].tag == tag && entries_[last_].type == t) return &entries_[last_].facts;
    return search(t, tag);
  }
  ZK_NOINLINE const Facts* search(PyTypeObject* t, unsigned tag) {
    for (size_t i = 0; i < std::size(entries_); ++i)
      if (entries_[i].tag == tag && entries_[i].type == t) return &entries_[last_ = i].facts;
    // Held: a key of the class's namespace may run code that frees it.
    const Ref hold = ref(reinterpret_cast<PyObject*>(t));
    Facts facts = learn(t);
    // A class changed while it was read gets a new tag: nothing is learnt.
    if (type_tag(t) != tag) return nullptr;
    last_ = next_++ % std::size(entries_);
    Entry& e = entries_[last_];
    e.facts = facts;
    e.type = t, e.tag = tag;
    return &e.facts;
  }

  // What is found is kept for identity tests only; the lookups hold it.
  Facts learn(PyTypeObject* t) const {
    Facts f;
    if (!plain_namespaces(t) || !generic_getattr(t)) return f;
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

// member.value. Enum's own value property returns the member's _value_, but
// through two Python-level calls; when the lookup finds that very property,
// unchanged, read _value_ directly. What the member's class and the
// property's class give is learnt per class version; the property's fget,
// an attribute of the property object itself, is checked at every call.
inline Name* const kMemberNames[] = {&n_value_attr, &n_raw_value};
inline ClassFacts<std::size(kMemberNames)> member_classes{kMemberNames};
inline Name* const kPropertyNames[] = {&n_dunder_get};
inline ClassFacts<std::size(kPropertyNames)> property_classes{kPropertyNames};

inline Ref member_value(PyObject* member) {
  const Builtins& b = builtins_;
  PyTypeObject* tp = Py_TYPE(member);
  if (b.enum_value && tp->tp_getattro == PyObject_GenericGetAttr) {
    if (member_classes.found(tp, 0) == b.enum_value &&
        property_classes.found(Py_TYPE(b.enum_value), 0) == b.enum_value_get) {
      // Functions are compared with their code too: assigning __code__ keeps the object.
      Ref fget = own_dict_item(b.enum_value, n_fget);
      if (fget.get() == b.enum_value_fget && PyFunction_GET_CODE(b.enum_value_fget) == b.enum_value_fget_code &&
          PyFunction_GET_CODE(b.enum_value_get) == b.enum_value_get_code)
        return member_classes.attribute(member, 1);
    }
  }
  return getattr(member, n_value_attr);
}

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

// isinstance(inst, cls) for a class whose metaclass keeps type's own
// __instancecheck__ (pydantic 2) or ABCMeta's (pydantic 1): the same test
// without the Python-level call.
inline bool fast_isinstance(PyObject* inst, PyObject* cls) {
  if (Py_TYPE(inst) == reinterpret_cast<PyTypeObject*>(cls)) return true;
  if (PyType_Check(cls) && !PyType_CheckExact(cls)) {
    const void* check_fn = type_found(Py_TYPE(cls), n_instancecheck);
    if (check_fn && check_fn == builtins_.type_instancecheck) {
      if (PyObject_TypeCheck(inst, reinterpret_cast<PyTypeObject*>(cls))) return true;
      // None's type is static and closed: nothing overrides its __class__.
      if (inst == Py_None) return false;
      // Then by inst.__class__, which is type(inst) unless something overrides
      // it. Held: the lookup may run code that assigns inst.__class__.
      const Ref itp_ref = ref(reinterpret_cast<PyObject*>(Py_TYPE(inst)));
      PyTypeObject* itp = Py_TYPE(inst);
      if (itp->tp_getattro == PyObject_GenericGetAttr && type_finds(itp, n_class, builtins_.object_class))
        return false;
      PyObject* icls = PyObject_GetAttr(inst, n_class);
      if (!icls) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
        PyErr_Clear();
        return false;
      }
      Ref keep = Ref::steal(icls);
      return icls != reinterpret_cast<PyObject*>(itp) && PyType_Check(icls) &&
             PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(icls), reinterpret_cast<PyTypeObject*>(cls));
    }
    if (check_fn && check_fn == builtins_.abc_instancecheck) {
      if (Ref helper = held_dict_item(builtins_.abc_globals, n_abc_instancecheck))
        return truth(call(helper, cls, inst).get());
    }
  }
  return isinstance(inst, cls);
}

// a == b as the operator computes it: unlike PyObject_RichCompareBool, an
// object is not taken as equal to itself unless its __eq__ says so, which
// for str's own comparison it does.
inline bool eq_operator(PyObject* a, PyObject* b) {
  if (a == b && Py_TYPE(a)->tp_richcompare == PyUnicode_Type.tp_richcompare) return true;
  return truth(own(PyObject_RichCompare(a, b, Py_EQ)).get());
}

// The boundary check of an exact-str parameter, for direct calls.
inline void require_str(const char* param, PyObject* v) {
  if (!PyUnicode_CheckExact(v)) raise(PyExc_TypeError, msg::kArgType, param, "str", Py_TYPE(v)->tp_name);
}

}  // namespace zk
