// The result texts of the hot calls, written in one pass from pieces
// (strs, ASCII literals, integers) without intermediate strings.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ref.hpp"

namespace zk {

class Text {
  // A run of n characters of `kind` bytes each at `data`: a str's own
  // characters (s is the str), or ASCII bytes (s is NULL).
  struct Piece {
    const char* data;
    Py_ssize_t n;
    int kind;
    PyObject* s;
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
    push({static_cast<const char*>(PyUnicode_DATA(s)), PyUnicode_GET_LENGTH(s), PyUnicode_KIND(s), s});
  }
  // Keeps `r` alive as long as this Text and returns it.
  PyObject* keep(Ref r) {
    if (nkeep_ < kKeepInline) return keep_[nkeep_++] = r.release();
    // Released only once stored: a failed growth leaves `r` owning it.
    keep_spill_.push_back(r.get());
    return r.release();
  }
  void add_owned(Ref s) { add(keep(std::move(s))); }
  ZK_HOT_INLINE void ascii(const char* a, Py_ssize_t n) { push({a, n, PyUnicode_1BYTE_KIND, nullptr}); }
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
      if (x.kind == kind) {
        copy(data + at * kind, x.data, static_cast<size_t>(x.n) * kind);
      } else if (!x.s) {
        for (Py_ssize_t k = 0; k < x.n; ++k)
          PyUnicode_WRITE(kind, data, at + k, static_cast<Py_UCS4>(static_cast<unsigned char>(x.data[k])));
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
