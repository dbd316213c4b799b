// Owning references, error propagation and the small call helpers every
// module body uses. A failed C API call leaves a Python exception set;
// `own`/`check` turn that into a PyError, which the entry point of the call
// (function, slot or module exec) turns back into NULL/-1.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <utility>

// For the few tiny helpers of the hottest paths, which a compiler may
// otherwise leave as calls.
// ZK_NOINLINE keeps their rare slow paths out of them.
#if defined(_MSC_VER)
#define ZK_HOT_INLINE __forceinline
#define ZK_NOINLINE __declspec(noinline)
#else
#define ZK_HOT_INLINE inline __attribute__((always_inline))
#define ZK_NOINLINE __attribute__((noinline))
#endif

namespace zk {

// Thrown while a Python exception is set; it carries nothing itself.
struct PyError {};

[[noreturn]] inline void fail() { throw PyError{}; }

class Ref {
  PyObject* p_ = nullptr;

 public:
  Ref() = default;
  static Ref steal(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
    if (old) Py_DECREF(old);
    return *this;
  }
  // Py_DECREF is always inlined where the interpreter's headers can say so;
  // Py_XDECREF, left to the compiler, became a call on the hottest paths.
  ZK_HOT_INLINE ~Ref() {
    if (p_) Py_DECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  Ref copy() const noexcept { return borrow(p_); }
};

// A new reference from the C API; NULL means an exception is set.
inline Ref own(PyObject* p) {
  if (!p) fail();
  return Ref::steal(p);
}
// A new reference to a borrowed object.
inline Ref ref(PyObject* p) noexcept { return Ref::borrow(p); }
inline int check(int rc) {
  if (rc < 0) fail();
  return rc;
}

inline PyObject* raw(PyObject* p) noexcept { return p; }
inline PyObject* raw(const Ref& r) noexcept { return r.get(); }

// The message is made first: when a value's repr or str fails while it is
// written, that error is what propagates, as in an f-string (PyErr_Format
// before 3.12 would replace it with an empty exception of `type`).
template <class... A>
[[noreturn]] void raise(PyObject* type, const char* format, A... args) {
  PyObject* message = PyUnicode_FromFormat(format, args...);
  if (message) {
    PyErr_SetObject(type, message);
    Py_DECREF(message);
  }
  fail();
}
[[noreturn]] inline void raise_text(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  fail();
}

// An interned attribute or key name, made once on first use.
class Name {
  const char* text_;
  PyObject* obj_ = nullptr;

 public:
  constexpr explicit Name(const char* text) : text_(text) {}
  // Read on every attribute lookup of the hot calls: the made name inline,
  // the making out of line.
  ZK_HOT_INLINE PyObject* get() { return obj_ ? obj_ : make(); }
  operator PyObject*() { return get(); }
  const char* text() const { return text_; }

 private:
  ZK_NOINLINE PyObject* make() {
    obj_ = PyUnicode_InternFromString(text_);
    if (!obj_) fail();
    return obj_;
  }
};

inline Ref str(const char* text) { return own(PyUnicode_FromString(text)); }
// A text as the compiler keeps a name or a name-like literal: interned, so
// that lookups by it find the same object.
inline Ref interned(const char* text) { return own(PyUnicode_InternFromString(text)); }
inline Ref integer(long long v) { return own(PyLong_FromLongLong(v)); }
inline Ref boolean(bool v) { return ref(v ? Py_True : Py_False); }
inline Ref none() { return ref(Py_None); }

template <class... A>
Ref tuple(const A&... items) {
  Ref t = own(PyTuple_New(sizeof...(A)));
  // No counter for the empty tuple: it would be set and never read.
  if constexpr (sizeof...(A) > 0) {
    Py_ssize_t i = 0;
    ((Py_INCREF(raw(items)), PyTuple_SET_ITEM(t.get(), i++, raw(items))), ...);
  }
  return t;
}
inline Ref names_tuple(std::initializer_list<const char*> names) {
  Ref t = own(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(t.get(), i++, interned(n).release());
  return t;
}

inline Ref getattr(PyObject* o, PyObject* name) { return own(PyObject_GetAttr(o, name)); }
inline Ref getattr(const Ref& o, PyObject* name) { return getattr(o.get(), name); }
inline void setattr(PyObject* o, PyObject* name, PyObject* v) { check(PyObject_SetAttr(o, name, v)); }
// The same for a name already interned: the type's own store, called as
// PyObject_SetAttr calls it once it has interned the name.
inline void setattr(PyObject* o, Name& name, PyObject* v) {
  const setattrofunc set = Py_TYPE(o)->tp_setattro;
  if (!set) return setattr(o, name.get(), v);
  check(set(o, name, v));
}
// cls.name for a class object. A metaclass that defines __getattr__ (the
// enumeration metaclass up to 3.11) makes every class attribute read go
// through a Python-level __getattribute__ call; when that __getattribute__ is
// type's own, the same lookup is made directly, and __getattr__ still runs
// when it finds nothing. _PyType_Lookup, private, is declared on 3.9 to 3.15;
// its borrowed results are only compared here.
inline Ref class_getattr(PyObject* cls, PyObject* name) {
  static PyObject* getattribute_name = PyUnicode_InternFromString("__getattribute__");
  static PyObject* type_getattribute = _PyType_Lookup(&PyType_Type, getattribute_name);
  PyTypeObject* meta = Py_TYPE(cls);
  if (PyType_Check(cls) && meta->tp_getattro != PyType_Type.tp_getattro &&
      _PyType_Lookup(meta, getattribute_name) == type_getattribute) {
    if (PyObject* v = PyType_Type.tp_getattro(cls, name)) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
    PyErr_Clear();
  }
  return own(PyObject_GetAttr(cls, name));
}

inline Ref getitem(PyObject* o, PyObject* key) { return own(PyObject_GetItem(o, key)); }
inline void setitem(PyObject* o, PyObject* key, PyObject* v) { check(PyObject_SetItem(o, key, v)); }
// The two bools and None, the common cases, told without a call.
ZK_HOT_INLINE bool truth(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False || o == Py_None) return false;
  return check(PyObject_IsTrue(o)) != 0;
}
inline bool contains(PyObject* container, PyObject* item) { return check(PySequence_Contains(container, item)) != 0; }
inline bool isinstance(PyObject* o, PyObject* cls) { return check(PyObject_IsInstance(o, cls)) != 0; }
inline bool equal(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

// f(a...) by position.
template <class... A>
Ref call(PyObject* f, const A&... args) {
  PyObject* argv[] = {nullptr, raw(args)...};
  return own(PyObject_Vectorcall(f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class... A>
Ref call(const Ref& f, const A&... args) {
  return call(f.get(), args...);
}
// f(a..., k=v...): the last len(kwnames) arguments go by the names of `kwnames`.
template <class... A>
Ref call_kw(PyObject* f, PyObject* kwnames, const A&... args) {
  PyObject* argv[] = {nullptr, raw(args)...};
  size_t npos = sizeof...(A) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
  return own(PyObject_Vectorcall(f, argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}
// o.name(a...), looked up on the object at each call; a function that binds
// as a method is called with `o` in front, without a bound-method object.
template <class... A>
Ref call_method(PyObject* o, PyObject* name, const A&... args) {
  PyObject* argv[] = {nullptr, o, raw(args)...};
  return own(PyObject_VectorcallMethod(name, argv + 1, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// o.name(a..., k=v...): the last len(kwnames) arguments go by the names of
// `kwnames`; looked up like call_method.
template <class... A>
Ref call_method_kw(PyObject* o, PyObject* name, PyObject* kwnames, const A&... args) {
  PyObject* argv[] = {nullptr, o, raw(args)...};
  size_t npos = 1 + sizeof...(A) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
  return own(PyObject_VectorcallMethod(name, argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// o.name(**kwargs), looked up like call_method. `kwargs` may be NULL; it must
// be a dict nothing else can reach during the call (the binder's own
// **kwargs), since its items are passed as borrowed references. The callee
// gets them by keyword, never the dict itself.
inline Ref call_method_dict(PyObject* o, PyObject* name, PyObject* kwargs) {
  Py_ssize_t n = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  if (n == 0) return call_method(o, name);
  Ref kwnames = own(PyTuple_New(n));
  constexpr Py_ssize_t kSmall = 8;
  PyObject* small[kSmall + 2];
  PyObject** argv = n <= kSmall ? small : static_cast<PyObject**>(PyMem_Malloc((n + 2) * sizeof(PyObject*)));
  if (!argv) {
    PyErr_NoMemory();
    fail();
  }
  // argv[0] is left free for PY_VECTORCALL_ARGUMENTS_OFFSET, argv[1] is `o`.
  argv[1] = o;
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0, i = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    PyTuple_SET_ITEM(kwnames.get(), i, ref(key).release());
    argv[2 + i++] = value;
  }
  PyObject* r = PyObject_VectorcallMethod(name, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
  if (argv != small) PyMem_Free(argv);
  return own(r);
}

// The text of a value: a str as it is, anything else as format(value, "")
// gives it, which is what an f-string field without a format spec writes.
inline Ref text_of(PyObject* v) {
  if (PyUnicode_CheckExact(v)) return ref(v);
  return own(PyObject_Format(v, nullptr));
}

}  // namespace zk
