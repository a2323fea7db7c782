#pragma once
// ConstData<N>: a fixed-capacity byte buffer holding up to N bytes and its
// length, with zero bytes behind the content so that it can be handed on as a
// zero-terminated string.
//
// Numeral renderers, date writers and other fixed-size text forms return their
// text in one, so producing the text never touches the heap. A ConstData is a
// plain value: copying it copies length and bytes.
//
// Example:
//   ConstData<10> d;
//   d.Assign(MakeRef("4294967295"));       // fits exactly
//   d.Assign(MakeRef("42949672950"));      // throws ConstDataCapacityExceeded, d unchanged
//   std::printf("%s", d.CString());
//
// Text() borrows from the buffer: keep the ConstData alive while the range is
// used (a renderer's result must be stored before its Text() is taken).
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UStringRef.h"

// Thrown when a ConstData is given more bytes than its capacity; the buffer is
// left as it was.
VLT_DECLARE_EXCEPTION(ConstDataCapacityExceeded, DebuggableException);

template <std::uint64_t N>
class ConstData {
 public:
  static constexpr std::uint64_t Capacity = N;

  ConstData() { bytes_[0] = bytes_[1] = 0; }

  // Replaces the content with [begin, end); the range may lie inside this
  // buffer. A range whose end is not after its begin gives an empty content.
  // Writes two zero bytes behind the content.
  void Assign(const std::uint8_t* begin, const std::uint8_t* end) {
    const std::uint64_t n = begin < end ? static_cast<std::uint64_t>(end - begin) : 0;
    if (n > N) throw ConstDataCapacityExceeded();
    if (n) std::memmove(bytes_, begin, n);
    length_ = n;
    bytes_[n] = 0;
    bytes_[n + 1] = 0;
  }
  void Assign(UStringRef<UTF8> text) { Assign(text.Begin(), text.End()); }

  // Replaces the content with the concatenation of the ranges; writes one
  // zero byte behind it. Ranges may lie inside this buffer.
  void AssignJoined(std::initializer_list<UStringRef<UTF8>> ranges) {
    std::uint64_t total = 0;
    bool overlaps = false;
    for (const auto& r : ranges) {
      total += r.Length();
      if (r.Length() && (Inside(r.Begin()) || Inside(r.End() - 1))) overlaps = true;
    }
    if (total > N) throw ConstDataCapacityExceeded();
    // A range inside this buffer could be overwritten by an earlier one before
    // it is read: join from a copy then.
    ConstData copy;
    if (overlaps) copy = *this;
    std::uint8_t* out = bytes_;
    for (const auto& r : ranges) {
      if (!r.Length()) continue;
      const std::uint8_t* src = r.Begin();
      if (overlaps && Inside(src)) src = copy.bytes_ + (src - bytes_);
      std::memcpy(out, src, r.Length());
      out += r.Length();
    }
    length_ = total;
    bytes_[total] = 0;
  }

  std::uint64_t Length() const { return length_; }
  bool IsEmpty() const { return length_ == 0; }
  const std::uint8_t* Begin() const { return bytes_; }
  const std::uint8_t* End() const { return bytes_ + length_; }
  // The content, without the zero bytes behind it.
  UStringRef<UTF8> Text() const { return UStringRef<UTF8>(bytes_, bytes_ + length_); }
  const char* CString() const { return reinterpret_cast<const char*>(bytes_); }
  std::string_view View() const { return std::string_view(CString(), length_); }

 private:
  // Compared as addresses: relational operators on pointers into different
  // objects are unspecified, and the optimiser exploits that.
  bool Inside(const std::uint8_t* p) const {
    const auto a = reinterpret_cast<std::uintptr_t>(p), b = reinterpret_cast<std::uintptr_t>(bytes_);
    return a >= b && a < b + sizeof(bytes_);
  }

  std::uint64_t length_ = 0;
  std::uint8_t bytes_[N + 2];  // content, then room for the two zero bytes
};
