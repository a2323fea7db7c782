#pragma once
// Owned text: AutoUString (built in place) and CopiedUString (copied from a
// range) share one layout. Up to 64 code units live inside the object, longer
// text in a heap buffer that grows to the larger of twice the length and the
// need, so short texts never touch the heap and appending is amortised linear.
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "foundation/text/UStringRef.h"

template <class E, class Derived>
class OwnedUStringBase {
 public:
  using Encoding = E;
  using Unit = CodeUnit<E>;
  static constexpr std::uint64_t InlineUnits = 64;
  static constexpr std::uint64_t NotFound = UStringRef<E>::NotFound;

  OwnedUStringBase() { ResetInline(); }
  explicit OwnedUStringBase(UStringRef<E> r) { InitFrom(r.Begin(), r.Length()); }
  OwnedUStringBase(const Unit* first, const Unit* last) {
    InitFrom(first, first < last ? static_cast<std::uint64_t>(last - first) : 0);
  }
  OwnedUStringBase(const OwnedUStringBase& o) { InitFrom(o.begin_, o.Length()); }
  OwnedUStringBase(OwnedUStringBase&& o) noexcept {
    ResetInline();
    TakeFrom(o);
  }
  OwnedUStringBase& operator=(const OwnedUStringBase& o) {
    if (this != &o) Assign(o.Ref());
    return *this;
  }
  OwnedUStringBase& operator=(OwnedUStringBase&& o) noexcept {
    if (this != &o) {
      FreeHeap();
      ResetInline();
      TakeFrom(o);
    }
    return *this;
  }
  ~OwnedUStringBase() { FreeHeap(); }

  const Unit* Begin() const { return begin_; }
  const Unit* End() const { return end_; }
  Unit* Data() { return begin_; }
  const Unit* Data() const { return begin_; }
  std::uint64_t Length() const { return static_cast<std::uint64_t>(end_ - begin_); }
  std::uint64_t ByteLength() const { return Length() * sizeof(Unit); }
  bool IsEmpty() const { return end_ == begin_; }
  std::uint64_t Capacity() const { return capacity_; }
  bool IsInline() const { return begin_ == inline_; }

  UStringRef<E> Ref() const { return UStringRef<E>(begin_, end_); }
  operator UStringRef<E>() const { return Ref(); }

  void Swap(Derived& other) {
    Derived tmp(std::move(static_cast<Derived&>(*this)));
    static_cast<Derived&>(*this) = std::move(other);
    other = std::move(tmp);
  }

  Derived& Assign(UStringRef<E> r) {
    // Copy first: the range may lie inside this text.
    Derived tmp(r);
    static_cast<Derived&>(*this) = std::move(tmp);
    return Self();
  }

  Derived& AppendText(UStringRef<E> r) {
    const std::uint64_t n = r.Length();
    if (n == 0) return Self();
    const std::uint64_t len = Length();
    const std::uint64_t needed = len + n;
    if (needed <= capacity_) {
      std::memmove(end_, r.Begin(), n * sizeof(Unit));
      SetEnd(begin_ + needed);
      return Self();
    }
    std::uint64_t cap = len * 2 > needed ? len * 2 : needed;
    if (cap < InlineUnits) cap = InlineUnits;
    // The source may lie in our own buffer, so copy it before freeing.
    Unit* fresh = Allocate(cap);
    std::memcpy(fresh, begin_, len * sizeof(Unit));
    std::memcpy(fresh + len, r.Begin(), n * sizeof(Unit));
    FreeHeap();
    begin_ = fresh;
    end_ = fresh + needed;
    capacity_ = cap;
    not_owned_ = false;
    return Self();
  }
  Derived& AppendText(Unit u) { return AppendText(UStringRef<E>(&u, &u + 1)); }
  Derived& AppendText(UStringRef<E> text, std::uint64_t start, std::uint64_t count) {
    const std::uint64_t len = text.Length();
    if (start >= len) return Self();
    std::uint64_t stop = (count == NotFound || count > len - start) ? len : start + count;
    return AppendText(UStringRef<E>(text.Begin() + start, text.Begin() + stop));
  }

  Derived& Replace(std::uint64_t index, std::uint64_t count, UStringRef<E> r) {
    static_assert(sizeof(Unit) == 1, "Replace is for one-byte encodings");
    const std::uint64_t len = Length();
    if (count == 0 || index + count > len) return Self();
    const std::uint64_t n = r.Length();
    if (count == 1 && n == 1) {
      begin_[index] = r.First();
      return Self();
    }
    const std::uint64_t m = len - count + n;
    if (m <= capacity_) {
      // Keep the replacement safe if it lies inside this text.
      Derived copy(r);
      if (count != n) std::memmove(begin_ + index + n, begin_ + index + count, (len - index - count) * sizeof(Unit));
      std::memcpy(begin_ + index, copy.Begin(), n * sizeof(Unit));
      SetEnd(begin_ + m);
      return Self();
    }
    std::uint64_t cap = len * 2 > m ? len * 2 : m;
    if (cap < InlineUnits) cap = InlineUnits;
    Derived fresh;
    if (cap > InlineUnits) {
      fresh.begin_ = Allocate(cap);
      fresh.capacity_ = cap;
    }
    std::memcpy(fresh.begin_, begin_, index * sizeof(Unit));
    std::memcpy(fresh.begin_ + index, r.Begin(), n * sizeof(Unit));
    std::memcpy(fresh.begin_ + index + n, begin_ + index + count, (len - index - count) * sizeof(Unit));
    fresh.end_ = fresh.begin_ + m;
    static_cast<Derived&>(*this) = std::move(fresh);
    return Self();
  }

  void SetEnd(Unit* p) {
    if (p < begin_ || p > begin_ + capacity_) throw std::out_of_range("SetEnd out of range");
    end_ = p;
  }
  void SetEnd(const Unit* p) { SetEnd(const_cast<Unit*>(p)); }

  Unit* Erase(const Unit* first, const Unit* last) {
    Unit* f = const_cast<Unit*>(first);
    if (IsEmpty()) return f;
    if (first > end_ || first < begin_) throw std::out_of_range("erase start pointer error");
    if (last > end_ || last < begin_) throw std::out_of_range("erase end pointer error");
    if (first > last) throw std::out_of_range("erase pointer overlap error");
    if (first == end_ || last == end_) {
      SetEnd(f);
      return f;
    }
    const std::uint64_t k = static_cast<std::uint64_t>(last - first);
    if (k == 0) return f;
    std::memmove(f, last, static_cast<std::size_t>(end_ - last) * sizeof(Unit));
    SetEnd(end_ - k);
    return f;
  }

  Derived& EraseAt(std::uint64_t index, std::uint64_t count) {
    if (IsEmpty()) return Self();
    const std::uint64_t len = Length();
    if (index > len) throw std::out_of_range("erase first range error");
    std::uint64_t last = len;
    if (count != NotFound && index + count < len) last = index + count;
    if (last == len) {
      SetEnd(begin_ + index);
    } else if (last > index) {
      std::memmove(begin_ + index, begin_ + last, (len - last) * sizeof(Unit));
      SetEnd(end_ - (last - index));
    }
    return Self();
  }

  void Clear() {
    FreeHeap();
    ResetInline();
  }

 protected:
  Derived& Self() { return static_cast<Derived&>(*this); }

  // Storage of n units with a capacity wish; the units are not initialised.
  void InitSized(std::uint64_t n, std::uint64_t wish) {
    std::uint64_t cap = n > wish ? n : wish;
    if (cap <= InlineUnits) {
      ResetInline();
    } else {
      begin_ = Allocate(cap);
      capacity_ = cap;
      not_owned_ = false;
    }
    end_ = begin_ + n;
  }

  Unit* begin_;
  Unit* end_;
  std::uint64_t capacity_;
  bool not_owned_;
  Unit inline_[InlineUnits];

 protected:
  template <class D2>
  void MoveAssignFrom(OwnedUStringBase<E, D2>& o) noexcept {
    if (static_cast<const void*>(this) == static_cast<const void*>(&o)) return;
    FreeHeap();
    ResetInline();
    TakeFrom(o);
  }
  static Unit* Allocate(std::uint64_t units) {
    // operator new throws MemoryFullError through the process new-handler.
    return static_cast<Unit*>(::operator new(units * sizeof(Unit)));
  }
  void FreeHeap() {
    if (begin_ != inline_ && !not_owned_) ::operator delete(begin_);
  }
  void ResetInline() {
    begin_ = end_ = inline_;
    capacity_ = InlineUnits;
    not_owned_ = false;
  }
  void InitFrom(const Unit* src, std::uint64_t n) {
    InitSized(n, 0);
    if (n) std::memcpy(begin_, src, n * sizeof(Unit));
  }
  template <class D2>
  void TakeFrom(OwnedUStringBase<E, D2>& o) {
    if (o.begin_ == o.inline_) {
      // The whole inline area, not only the text: a terminator written
      // behind an inline text (the system form of raw bytes) must survive
      // being moved to its caller.
      const auto n = o.end_ - o.begin_;
      std::memcpy(inline_, o.inline_, sizeof inline_);
      end_ = inline_ + n;
    } else {
      begin_ = o.begin_;
      end_ = o.end_;
      capacity_ = o.capacity_;
    }
    not_owned_ = false;
    o.ResetInline();
  }
  template <class, class> friend class OwnedUStringBase;
  template <class> friend class AutoUString;
  template <class> friend class CopiedUString;
};

template <class E>
class CopiedUString : public OwnedUStringBase<E, CopiedUString<E>> {
  using Base = OwnedUStringBase<E, CopiedUString<E>>;

 public:
  using Unit = typename Base::Unit;
  CopiedUString() = default;
  CopiedUString(UStringRef<E> r) : Base(r) {}
  CopiedUString(const Unit* first, const Unit* last) : Base(first, last) {}
  CopiedUString(const CopiedUString&) = default;
  CopiedUString(CopiedUString&&) noexcept = default;
  template <class D2>
  CopiedUString(OwnedUStringBase<E, D2>&& o) noexcept : Base() { this->TakeFrom(o); }
  CopiedUString& operator=(const CopiedUString&) = default;
  CopiedUString& operator=(CopiedUString&&) noexcept = default;
  template <class D2>
  CopiedUString& operator=(OwnedUStringBase<E, D2>&& o) noexcept {
    this->MoveAssignFrom(o);
    return *this;
  }

  const Unit& operator[](std::uint64_t i) const { return this->begin_[i]; }
  Unit& operator[](std::uint64_t i) { return this->begin_[i]; }
};

template <class E>
class AutoUString : public OwnedUStringBase<E, AutoUString<E>> {
  using Base = OwnedUStringBase<E, AutoUString<E>>;

 public:
  using Unit = typename Base::Unit;
  struct SizedTag {};

  AutoUString() = default;
  AutoUString(UStringRef<E> r) : Base(r) {}
  AutoUString(const Unit* first, const Unit* last) : Base(first, last) {}
  // A text of `length` unspecified units in storage of at least `capacity` units.
  AutoUString(SizedTag, std::uint64_t length, std::uint64_t capacity) : Base() {
    this->InitSized(length, capacity);
  }
  AutoUString(const AutoUString&) = default;
  AutoUString(AutoUString&&) noexcept = default;
  template <class D2>
  AutoUString(OwnedUStringBase<E, D2>&& o) noexcept : Base() { this->TakeFrom(o); }
  AutoUString& operator=(const AutoUString&) = default;
  AutoUString& operator=(AutoUString&&) noexcept = default;
  template <class D2>
  AutoUString& operator=(OwnedUStringBase<E, D2>&& o) noexcept {
    this->MoveAssignFrom(o);
    return *this;
  }

  Unit& At(std::uint64_t i) {
    if (this->IsEmpty() || i >= this->Length()) throw std::out_of_range("operator[] range error");
    return this->begin_[i];
  }
  const Unit& At(std::uint64_t i) const { return const_cast<AutoUString*>(this)->At(i); }
};

// Owned text in a named character set keeps the set's name with its bytes;
// both are defined in NamedText.h.
template <>
class CopiedUString<IANANamedTextEncoding>;
template <>
class AutoUString<IANANamedTextEncoding>;

// The bytes of a one-byte owned text as a string_view (std:: interop and tests).
template <class E, class D>
inline std::string_view AsStringView(const OwnedUStringBase<E, D>& s) {
  return AsStringView(s.Ref());
}
