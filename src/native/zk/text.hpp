// The result texts of the hot calls, written straight into one buffer (strs,
// ASCII literals, integers) and copied once into the result str.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>

#include "ref.hpp"

namespace zk {

// An int's value where it fits a long long; otherwise `overflow` is set to
// its sign. A compact int (one machine word) is read inline where the
// interpreter says how: PyUnstable_Long_IsCompact and
// PyUnstable_Long_CompactValue are declared from 3.12 on; before, and for
// larger ints, through the call.
ZK_HOT_INLINE long long int_value(PyObject* v, int& overflow) {
#if PY_VERSION_HEX >= 0x030C0000
  if (PyLong_CheckExact(v) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v))) {
    overflow = 0;
    return PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v));
  }
#endif
  const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (x == -1 && PyErr_Occurred()) fail();
  return x;
}

class Text {
  // Most results fit here; a longer one moves to the heap and doubles from
  // there, so a build's cost stays linear in its filters and sort keys and
  // each build allocates a few blocks rather than one per piece.
  static constexpr size_t kInline = 512;

  alignas(std::uint32_t) char inline_[kInline];
  char* data_ = inline_;
  size_t cap_ = kInline;  // in bytes
  Py_ssize_t n_ = 0;      // in characters
  int kind_ = PyUnicode_1BYTE_KIND;
  Py_UCS4 maxchar_ = 127;

  // Short pieces are the rule here, and a call to memcpy costs more than
  // they do: two word copies that may overlap cover 4 to 16 bytes, and
  // neither reads nor writes outside the n bytes.
  template <class Word>
  static ZK_HOT_INLINE void copy_ends(char* to, const char* from, size_t n) {
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
  }
  static ZK_HOT_INLINE void copy(char* to, const char* from, size_t n) {
    if (n > 16) {
      std::memcpy(to, from, n);
    } else if (n >= 8) {
      copy_ends<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
      copy_ends<std::uint32_t>(to, from, n);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }

  template <class From, class To>
  static void widen_chars(const void* from, void* to, Py_ssize_t n) {
    const From* f = static_cast<const From*>(from);
    To* t = static_cast<To*>(to);
    for (Py_ssize_t i = 0; i < n; ++i) t[i] = f[i];
  }
  // n characters of `from_kind` written as `to_kind` (the wider).
  static void widen_into(int from_kind, const void* from, int to_kind, void* to, Py_ssize_t n) {
    if (from_kind == PyUnicode_1BYTE_KIND) {
      if (to_kind == PyUnicode_2BYTE_KIND) widen_chars<Py_UCS1, Py_UCS2>(from, to, n);
      else widen_chars<Py_UCS1, Py_UCS4>(from, to, n);
    } else {
      widen_chars<Py_UCS2, Py_UCS4>(from, to, n);
    }
  }

  // Room for `extra` more characters of `kind` (never narrower than now),
  // the characters so far rewritten when the kind widens.
  ZK_NOINLINE void grow(Py_ssize_t extra, int kind) {
    const size_t need = (static_cast<size_t>(n_) + static_cast<size_t>(extra)) * static_cast<size_t>(kind);
    size_t cap = cap_;
    while (cap < need) cap *= 2;
    if (kind == kind_ && data_ != inline_) {
      void* moved = PyMem_Realloc(data_, cap);
      if (!moved) nomemory();
      data_ = static_cast<char*>(moved);
    } else {
      char* fresh = static_cast<char*>(PyMem_Malloc(cap));
      if (!fresh) nomemory();
      if (kind == kind_) std::memcpy(fresh, data_, static_cast<size_t>(n_) * kind_);
      else widen_into(kind_, data_, kind, fresh, n_);
      if (data_ != inline_) PyMem_Free(data_);
      data_ = fresh;
      kind_ = kind;
    }
    cap_ = cap;
  }
  [[noreturn]] ZK_NOINLINE static void nomemory() {
    PyErr_NoMemory();
    fail();
  }
  // Where `extra` more characters of `kind` go. The common case, one-byte
  // text that fits, is told in one look; the rest out of line.
  ZK_HOT_INLINE char* room(Py_ssize_t extra, int kind) {
    if (kind_ == PyUnicode_1BYTE_KIND && kind == PyUnicode_1BYTE_KIND &&
        static_cast<size_t>(n_) + static_cast<size_t>(extra) <= cap_)
      return data_ + n_;
    return wider_room(extra, kind);
  }
  ZK_NOINLINE char* wider_room(Py_ssize_t extra, int kind) {
    if (kind > kind_) grow(extra, kind);
    else if ((static_cast<size_t>(n_) + static_cast<size_t>(extra)) * kind_ > cap_) grow(extra, kind_);
    return data_ + static_cast<size_t>(n_) * kind_;
  }

 public:
  Text() = default;
  ~Text() {
    if (data_ != inline_) PyMem_Free(data_);
  }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  // The number of characters written so far.
  Py_ssize_t length() const { return n_; }

  ZK_HOT_INLINE void add(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) fail();
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(s);
    if (m > maxchar_) maxchar_ = m;
    char* at = room(n, kind);
    if (kind == kind_) copy(at, static_cast<const char*>(PyUnicode_DATA(s)), static_cast<size_t>(n) * kind);
    else widen_into(kind, PyUnicode_DATA(s), kind_, at, n);
    n_ += n;
  }
  // open, s, close (two ASCII characters around a str), in one step where
  // all three are one byte wide.
  ZK_HOT_INLINE void add_between(char open, PyObject* s, char close) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) fail();
#endif
    if (PyUnicode_KIND(s) != PyUnicode_1BYTE_KIND || kind_ != PyUnicode_1BYTE_KIND) {
      ascii(&open, 1);
      add(s);
      ascii(&close, 1);
      return;
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(s);
    if (m > maxchar_) maxchar_ = m;
    char* at = room(n + 2, PyUnicode_1BYTE_KIND);
    at[0] = open;
    copy(at + 1, static_cast<const char*>(PyUnicode_DATA(s)), static_cast<size_t>(n));
    at[n + 1] = close;
    n_ += n + 2;
  }
  // A str made for the text: written, then let go.
  void add(const Ref& s) { add(s.get()); }
  ZK_HOT_INLINE void ascii(const char* a, Py_ssize_t n) {
    char* at = room(n, PyUnicode_1BYTE_KIND);
    if (kind_ == PyUnicode_1BYTE_KIND) copy(at, a, static_cast<size_t>(n));
    else widen_into(PyUnicode_1BYTE_KIND, a, kind_, at, n);
    n_ += n;
  }
  template <size_t N>
  ZK_HOT_INLINE void lit(const char (&a)[N]) {
    ascii(a, static_cast<Py_ssize_t>(N - 1));
  }
  // The decimal digits of an int.
  void integer(PyObject* v) {
    int overflow = 0;
    const long long x = int_value(v, overflow);
    if (overflow) {
      add(own(PyObject_Str(v)));
      return;
    }
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, x);
    ascii(digits, r.ptr - digits);
  }

  Ref join() const {
    Ref out = own(PyUnicode_New(n_, maxchar_));
    std::memcpy(PyUnicode_DATA(out.get()), data_, static_cast<size_t>(n_) * kind_);
    return out;
  }
};

}  // namespace zk
