// Fast paths that keep behaviour: result texts written in one pass, and the
// attribute reads, method lookups and isinstance tests of a hot call made
// without the interpreter's Python-level detours where the objects are its
// own, falling back to the ordinary way whenever they might differ.
//
// Text: one result string written in a single pass from pieces (strings,
// ASCII literals, integers), without intermediate strings.
// own_function: what `self.<name>` would find, when that is one of the
// package's native functions reached through the class, so that a caller can
// run the C++ body directly; lookups that could differ (instance attributes,
// custom __getattribute__, data descriptors) go the ordinary way.
// attr, ClassAttrs, member_value, fast_isinstance: attribute reads and
// isinstance with the interpreter's Python-level detours skipped where the
// objects are its own.
// Stamp (type_version, dict_version): whether an object's attribute lookups
// can still find what they found, so a call may reuse them.
#pragma once

#include <charconv>
#include <cstring>
#include <vector>

#include "function.hpp"

namespace zk {

// For the few tiny helpers of the hottest paths, which a compiler may
// otherwise leave as calls.
#if defined(_MSC_VER)
#define ZK_HOT_INLINE __forceinline
#else
#define ZK_HOT_INLINE inline __attribute__((always_inline))
#endif

// --- Text --------------------------------------------------------------------

class Text {
  struct Piece {
    PyObject* s;  // a str, or NULL for the ASCII bytes below
    const char* a;
    Py_ssize_t n;
  };
  static constexpr size_t kInline = 48;
  static constexpr size_t kKeepInline = 24;
  static constexpr size_t kDigits = 160;

  Piece inline_[kInline];
  std::vector<Piece> spill_;
  size_t n_ = 0;
  Py_ssize_t total_ = 0;
  Py_UCS4 maxchar_ = 127;
  // Owned references, released with the Text; plain pointers so that a
  // Text costs nothing to set up.
  PyObject* keep_[kKeepInline];
  std::vector<PyObject*> keep_spill_;
  size_t nkeep_ = 0;
  char digits_[kDigits];
  size_t ndigits_ = 0;

  ZK_HOT_INLINE void push(const Piece& p) {
    total_ += p.n;
    if (n_ < kInline) {
      inline_[n_++] = p;
      return;
    }
    spill(p);
  }
  void spill(const Piece& p);
  const Piece* pieces() const { return spill_.empty() ? inline_ : spill_.data(); }

  // Short pieces are the rule here, and a call to memcpy costs more than
  // they do: words at a time, then the tail.
  static void copy(char* to, const char* from, size_t n) {
    if (n > 64) {
      std::memcpy(to, from, n);
      return;
    }
    for (; n >= 8; n -= 8, to += 8, from += 8) std::memcpy(to, from, 8);
    if (n >= 4) {
      std::memcpy(to, from, 4);
      n -= 4, to += 4, from += 4;
    }
    for (; n > 0; --n) *to++ = *from++;
  }

 public:
  Text() = default;
  ~Text() {
    for (size_t i = 0; i < nkeep_; ++i) Py_DECREF(keep_[i]);
    for (PyObject* o : keep_spill_) Py_DECREF(o);
  }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  size_t size() const { return n_; }
  // The number of characters written so far.
  Py_ssize_t length() const { return total_; }

  // A str that outlives this Text (a constant, an argument, or kept below).
  ZK_HOT_INLINE void add(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) fail();
#endif
    Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(s);
    if (m > maxchar_) maxchar_ = m;
    push({s, nullptr, PyUnicode_GET_LENGTH(s)});
  }
  // Keeps `r` alive as long as this Text and returns it.
  PyObject* keep(Ref r) {
    if (nkeep_ >= kKeepInline) keep_spill_.reserve(keep_spill_.size() + 1);
    PyObject* p = r.release();
    if (nkeep_ < kKeepInline) keep_[nkeep_++] = p;
    else keep_spill_.push_back(p);
    return p;
  }
  void add_owned(Ref s) { add(keep(std::move(s))); }
  ZK_HOT_INLINE void ascii(const char* a, Py_ssize_t n) { push({nullptr, a, n}); }
  template <size_t N>
  void lit(const char (&a)[N]) {
    ascii(a, static_cast<Py_ssize_t>(N - 1));
  }
  // The decimal digits of an int.
  void integer(PyObject* v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) fail();
    if (!overflow && ndigits_ + 24 <= kDigits) {
      char* start = digits_ + ndigits_;
      auto r = std::to_chars(start, digits_ + kDigits, x);
      ndigits_ = static_cast<size_t>(r.ptr - digits_);
      ascii(start, r.ptr - start);
      return;
    }
    add_owned(own(PyObject_Str(v)));
  }

  Ref join() const {
    Ref out = own(PyUnicode_New(total_, maxchar_));
    if (total_ == 0) return out;
    const Piece* p = pieces();
    const int kind = PyUnicode_KIND(out.get());
    char* data = static_cast<char*>(PyUnicode_DATA(out.get()));
    Py_ssize_t at = 0;
    for (size_t i = 0; i < n_; ++i) {
      const Piece& x = p[i];
      if (!x.s) {
        if (kind == PyUnicode_1BYTE_KIND) {
          copy(data + at, x.a, static_cast<size_t>(x.n));
        } else {
          for (Py_ssize_t k = 0; k < x.n; ++k)
            PyUnicode_WRITE(kind, data, at + k, static_cast<Py_UCS4>(static_cast<unsigned char>(x.a[k])));
        }
      } else if (PyUnicode_KIND(x.s) == kind) {
        copy(data + at * kind, static_cast<const char*>(PyUnicode_DATA(x.s)), static_cast<size_t>(x.n) * kind);
      } else if (PyUnicode_CopyCharacters(out.get(), at, x.s, 0, x.n) < 0) {
        fail();
      }
      at += x.n;
    }
    return out;
  }
};

// Past the inline pieces, rarely: kept out of line so that push stays small.
inline void Text::spill(const Piece& p) {
  if (spill_.empty()) spill_.assign(inline_, inline_ + kInline);
  spill_.push_back(p);
  ++n_;
}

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
};
inline Builtins builtins_;

inline Name n_getattribute{"__getattribute__"};
inline Name n_instancecheck{"__instancecheck__"};
inline Name n_abc_instancecheck{"_abc_instancecheck"};
inline Name n_class{"__class__"};
inline Name n_dunder_get{"__get__"};
inline Name n_fget{"fget"};
inline Name n_value_attr{"value"};
inline Name n_raw_value{"_value_"};

inline PyObject* type_attribute(PyTypeObject* t, PyObject* name) {
  PyObject* v = _PyType_Lookup(t, name);
  if (!v) raise(PyExc_SystemError, "%s has no attribute %U", t->tp_name, name);
  return ref(v).release();
}

inline void take_builtins() {
  Builtins& b = builtins_;
  if (b.type_getattribute) return;
  b.object_getattribute = type_attribute(&PyBaseObject_Type, n_getattribute);
  b.object_class = type_attribute(&PyBaseObject_Type, n_class);
  b.type_getattribute = type_attribute(&PyType_Type, n_getattribute);
  b.type_instancecheck = type_attribute(&PyType_Type, n_instancecheck);
  Ref abc = own(PyImport_ImportModule("abc"));
  Ref abcmeta = own(PyObject_GetAttrString(abc.get(), "ABCMeta"));
  PyObject* check_fn = PyType_Check(abcmeta.get())
                           ? _PyType_Lookup(reinterpret_cast<PyTypeObject*>(abcmeta.get()), n_instancecheck)
                           : nullptr;
  if (check_fn && PyFunction_Check(check_fn)) {
    b.abc_instancecheck = ref(check_fn).release();
    b.abc_globals = ref(PyFunction_GET_GLOBALS(check_fn)).release();
  }
  Ref enum_mod = own(PyImport_ImportModule("enum"));
  Ref enum_cls = own(PyObject_GetAttrString(enum_mod.get(), "Enum"));
  PyObject* value = PyType_Check(enum_cls.get())
                        ? _PyType_Lookup(reinterpret_cast<PyTypeObject*>(enum_cls.get()), n_value_attr)
                        : nullptr;
  PyObject** value_dict = value ? _PyObject_GetDictPtr(value) : nullptr;
  PyObject* fget = value_dict && *value_dict ? PyDict_GetItemWithError(*value_dict, n_fget) : nullptr;
  if (PyErr_Occurred()) fail();
  PyObject* get = value ? _PyType_Lookup(Py_TYPE(value), n_dunder_get) : nullptr;
  if (value && fget && get && PyFunction_Check(get) && PyFunction_Check(fget)) {
    b.enum_value = ref(value).release();
    b.enum_value_get = ref(get).release();
    b.enum_value_fget = ref(fget).release();
  }
}

// The instance's own __dict__ entry for `name`, borrowed, or NULL (no dict,
// no entry, or a dict that could not be made: the caller goes the ordinary
// way). The names are interned exact strs, so the lookup runs no Python code.
inline PyObject* instance_dict_item(PyObject* obj, PyObject* name) {
  PyTypeObject* tp = Py_TYPE(obj);
  bool has_dict = tp->tp_dictoffset != 0;
#ifdef Py_TPFLAGS_MANAGED_DICT
  has_dict = has_dict || (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT);
#endif
  if (!has_dict) return nullptr;
  PyObject** slot = _PyObject_GetDictPtr(obj);
  if (!slot || !*slot) return nullptr;
  PyObject* v = PyDict_GetItemWithError(*slot, name);
  if (!v && PyErr_Occurred()) fail();
  return v;
}

// Whether obj.<name> is computed by object.__getattribute__: either the
// type's getattro is the generic one, or the type adds only a __getattr__
// hook, which the interpreter consults after the generic lookup fails.
inline bool generic_getattr(PyTypeObject* tp) {
  return tp->tp_getattro == PyObject_GenericGetAttr ||
         _PyType_Lookup(tp, n_getattribute) == builtins_.object_getattribute;
}

// obj.<name> for an attribute that lives in the instance's __dict__ and that
// no class attribute shadows.
// Borrowed, or NULL where the ordinary lookup is needed.
inline PyObject* dict_attr(PyObject* obj, PyObject* name) {
  PyTypeObject* tp = Py_TYPE(obj);
  if (generic_getattr(tp) && !_PyType_Lookup(tp, name)) return instance_dict_item(obj, name);
  return nullptr;
}
inline Ref attr(PyObject* obj, PyObject* name) {
  if (PyObject* v = dict_attr(obj, name)) return ref(v);
  return getattr(obj, name);
}

// A strong reference to a native function found by own_function: code run
// later in the same call (a key's __eq__, a hook) may drop the class's own.
class FunctionRef {
  Ref r_;

 public:
  FunctionRef() = default;
  explicit FunctionRef(PyObject* f) : r_(Ref::borrow(f)) {}
  FunctionRef copy() const { return FunctionRef(r_.get()); }
  FunctionObject* get() const { return reinterpret_cast<FunctionObject*>(r_.get()); }
  FunctionObject* operator->() const { return get(); }
  explicit operator bool() const { return bool(r_); }
};

// The native function that `self.<name>` resolves to through the type, not
// shadowed by an instance attribute; empty where the ordinary lookup is needed.
inline FunctionRef own_function(PyObject* self, PyObject* name) {
  PyTypeObject* tp = Py_TYPE(self);
  if (tp->tp_getattro != PyObject_GenericGetAttr) return {};
  PyObject* descr = _PyType_Lookup(tp, name);
  if (!descr || !is_function(descr)) return {};
  // Held before the instance dict is read, as the interpreter holds it: that
  // lookup may run a key's __eq__, which may delete it from the class.
  FunctionRef f(descr);
  if (instance_dict_item(self, name)) return {};
  return f;
}

// f(self, a...) for a native function found by own_function.
template <class... A>
Ref call_unbound(const FunctionRef& f, PyObject* self, const A&... args) {
  PyObject* argv[] = {self, raw(args)...};
  return own(f->vectorcall(reinterpret_cast<PyObject*>(f.get()), argv, 1 + sizeof...(A), nullptr));
}

// Class attributes read one after another, as cls.<name> reads them:
// type.__getattribute__ returns a plain class attribute when the metaclass
// has no data descriptor of that name, which is taken here directly, also
// past a metaclass that only adds a __getattr__ hook (Enum's, before 3.12).
// Anything else goes through the runtime's class_getattr.
class ClassAttrs {
  PyObject* cls_;
  PyTypeObject* meta_;
  bool plain_;

  Ref slow(PyObject* name) const { return class_getattr(cls_, name); }

 public:
  explicit ClassAttrs(PyObject* cls)
      : cls_(cls),
        meta_(Py_TYPE(cls)),
        plain_(PyType_Check(cls) && (meta_->tp_getattro == PyType_Type.tp_getattro ||
                                     _PyType_Lookup(meta_, n_getattribute) == builtins_.type_getattribute)) {}

  // Borrowed from the class, or NULL where the ordinary lookup is needed.
  PyObject* plain(PyObject* name) const {
    if (!plain_) return nullptr;
    PyObject* meta_attr = _PyType_Lookup(meta_, name);
    if (meta_attr && Py_TYPE(meta_attr)->tp_descr_get && Py_TYPE(meta_attr)->tp_descr_set) return nullptr;
    PyObject* v = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls_), name);
    return v && !Py_TYPE(v)->tp_descr_get ? v : nullptr;
  }
  Ref get(PyObject* name) const {
    if (PyObject* v = plain(name)) return ref(v);
    return slow(name);
  }
};

// member.value. Enum's own value property returns the member's _value_, but
// through two Python-level calls; when the lookup finds that very property,
// unchanged, read _value_ directly.
inline Ref member_value(PyObject* member) {
  const Builtins& b = builtins_;
  PyTypeObject* tp = Py_TYPE(member);
  if (b.enum_value && tp->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(tp, n_value_attr) == b.enum_value &&
      _PyType_Lookup(Py_TYPE(b.enum_value), n_dunder_get) == b.enum_value_get) {
    PyObject** slot = _PyObject_GetDictPtr(b.enum_value);
    PyObject* fget = slot && *slot ? PyDict_GetItemWithError(*slot, n_fget) : nullptr;
    if (PyErr_Occurred()) fail();
    if (fget == b.enum_value_fget) return attr(member, n_raw_value);
  }
  return getattr(member, n_value_attr);
}

// Versions that change whenever the object changes, for remembering a
// lookup within one call: a type's version tag (0 while the type has none),
// and a dict's version. Both are 0, so nothing is remembered, from 3.13 on:
// there a store into an object's inline values leaves the version of the
// __dict__ sharing them unchanged.
inline unsigned type_version(PyTypeObject* t) {
#if PY_VERSION_HEX < 0x030D0000
  return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
#else
  (void)t;
  return 0;
#endif
}
inline uint64_t dict_version(PyObject* d) {
#if PY_VERSION_HEX < 0x030D0000
#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4996)
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#if defined(_MSC_VER)
#pragma warning(pop)
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#else
  (void)d;
  return 0;
#endif
}

// The state of an object's attribute lookups: its type (and version) and its
// instance __dict__ (and version). Equal stamps mean every lookup on it
// finds what it found before.
struct Stamp {
  PyTypeObject* type = nullptr;
  unsigned type_tag = 0;
  PyObject* dict = nullptr;
  uint64_t dict_tag = 0;

  static Stamp of(PyObject* obj) {
    Stamp s;
    s.type = Py_TYPE(obj);
    s.type_tag = type_version(s.type);
    if (s.type_tag == 0) return Stamp{};
    PyObject** slot = nullptr;
    bool has_dict = s.type->tp_dictoffset != 0;
#ifdef Py_TPFLAGS_MANAGED_DICT
    has_dict = has_dict || (s.type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
#endif
    if (has_dict) {
      slot = _PyObject_GetDictPtr(obj);
      if (!slot) return Stamp{};
      s.dict = *slot;
      if (s.dict) {
        s.dict_tag = dict_version(s.dict);
        if (s.dict_tag == 0) return Stamp{};
      }
    }
    return s;
  }
  bool known() const { return type != nullptr; }
  bool operator==(const Stamp& o) const {
    return type == o.type && type_tag == o.type_tag && dict == o.dict && dict_tag == o.dict_tag;
  }
};

// A module global that a hot call reads on every call, remembered while the
// module's dict keeps its version (every store into the dict changes it).
// Borrowed from that dict, which holds it while the version stands.
class GlobalMemo {
  Name& name_;
  PyObject* globals_ = nullptr;
  uint64_t tag_ = 0;
  PyObject* value_ = nullptr;

 public:
  explicit GlobalMemo(Name& name) : name_(name) {}

  Ref get(const Args& a) {
    PyObject* globals = a.fn->globals;
    const uint64_t tag = dict_version(globals);
    if (tag && globals == globals_ && tag == tag_) return ref(value_);
    Ref value = a.global(name_);
    // Kept only if the lookup (which may compare keys in Python) left the
    // dict as it found it.
    globals_ = globals;
    tag_ = dict_version(globals) == tag ? tag : 0;
    value_ = value.get();
    return value;
  }
};

// isinstance(inst, cls) for a class whose metaclass keeps type's own
// __instancecheck__ (pydantic 2) or ABCMeta's (pydantic 1): the same test
// without the Python-level call.
inline bool fast_isinstance(PyObject* inst, PyObject* cls) {
  if (Py_TYPE(inst) == reinterpret_cast<PyTypeObject*>(cls)) return true;
  if (PyType_Check(cls) && !PyType_CheckExact(cls)) {
    PyObject* check_fn = _PyType_Lookup(Py_TYPE(cls), n_instancecheck);
    if (check_fn && check_fn == builtins_.type_instancecheck) {
      if (PyObject_TypeCheck(inst, reinterpret_cast<PyTypeObject*>(cls))) return true;
      // None's type is static and closed: nothing overrides its __class__.
      if (inst == Py_None) return false;
      // Then by inst.__class__, which is type(inst) unless something overrides it.
      PyTypeObject* itp = Py_TYPE(inst);
      if (itp->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(itp, n_class) == builtins_.object_class)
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
      PyObject* helper = PyDict_GetItemWithError(builtins_.abc_globals, n_abc_instancecheck);
      if (helper) return truth(call(ref(helper), cls, inst).get());
      if (PyErr_Occurred()) fail();
    }
  }
  return isinstance(inst, cls);
}

// The boundary check of an exact-str parameter, for direct calls.
inline void require_str(const char* param, PyObject* v) {
  if (!PyUnicode_CheckExact(v)) raise(PyExc_TypeError, msg::kArgType, param, "str", Py_TYPE(v)->tp_name);
}

}  // namespace zk
