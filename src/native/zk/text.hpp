// The result texts of the hot calls, written in one pass from pieces
// (strs, ASCII literals, integers) without intermediate strings.
#pragma once

#include <charconv>
#include <cstring>
#include <vector>

#include "ref.hpp"

namespace zk {

// For the few tiny helpers of the hottest paths, which a compiler may
// otherwise leave as calls.
#if defined(_MSC_VER)
#define ZK_HOT_INLINE __forceinline
#else
#define ZK_HOT_INLINE inline __attribute__((always_inline))
#endif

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
    if (nkeep_ < kKeepInline) return keep_[nkeep_++] = r.release();
    // Released only once stored: a failed growth leaves `r` owning it.
    keep_spill_.push_back(r.get());
    return r.release();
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

}  // namespace zk
