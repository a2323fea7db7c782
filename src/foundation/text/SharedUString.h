#pragma once
// SharedUString<E>: owned text whose heap buffer is shared by the texts
// assigned from it. Copying a heap text copies three words and one count
// change instead of allocating; the XML trees copy their element names,
// attribute values and texts this way. A shared buffer is never written:
// every change builds new storage first, so copies may be read from several
// threads without a lock.
//
//   SharedUString<UTF8> name(MakeRef<UTF8>(longElementName));
//   SharedUString<UTF8> copy = name;      // one buffer, two holders
//   copy.AppendText(MakeRef<UTF8>("x"));  // copy gets storage of its own
//
// Caveat: one SharedUString object is used by one thread at a time; only
// different objects holding one buffer may be used concurrently.
#include <cstdint>
#include <cstring>

#include "foundation/containers/LockedReferenceCount.h"
#include "foundation/text/UString.h"

template <class E>
class SharedUString : private OwnedUStringBase<E, SharedUString<E>> {
  using Base = OwnedUStringBase<E, SharedUString<E>>;
  friend Base;

 public:
  using Encoding = E;
  using Unit = CodeUnit<E>;

  using Base::Begin;
  using Base::ByteLength;
  using Base::Capacity;
  using Base::End;
  using Base::IsEmpty;
  using Base::IsInline;
  using Base::Length;
  using Base::Ref;
  using Base::operator UStringRef<E>;

  // Empty inline text with a count of its own.
  SharedUString() = default;

  // A copy of the units (inline up to 64 units), with a count of its own.
  explicit SharedUString(UStringRef<E> text) : Base(text) {}

  // Shares the other text's heap buffer (inline text is copied).
  SharedUString(const SharedUString& other) : Base() { ShareFrom(other); }

  // Takes over the storage of an owned text; nothing is copied.
  SharedUString(AutoUString<E>&& text) noexcept : Base() { this->TakeFrom(text); }
  SharedUString(CopiedUString<E>&& text) noexcept : Base() { this->TakeFrom(text); }

  ~SharedUString() {
    // Release the buffer by the count, then leave the base an inline text so
    // that it frees nothing itself.
    if (counter_.IsUnique() || counter_.ReleaseLast()) FreeBuffer();
    this->ResetInline();
  }

  SharedUString& operator=(const SharedUString& other) {
    if (this != &other) {
      ReleaseContent();
      ShareFrom(other);
    }
    return *this;
  }

  SharedUString& operator=(AutoUString<E>&& text) {
    ReleaseContent();
    this->TakeFrom(text);
    return *this;
  }
  SharedUString& operator=(CopiedUString<E>&& text) {
    ReleaseContent();
    this->TakeFrom(text);
    return *this;
  }

  // Replaces the text with a copy of the range. The range is copied before
  // the current buffer is released, so a range inside this very text is safe.
  SharedUString& Assign(UStringRef<E> text) {
    CopiedUString<E> copy(text);
    ReleaseContent();
    this->TakeFrom(copy);
    return *this;
  }

  // Appends by building new storage (sized as owned text grows: the larger of
  // twice the length and the need, at least 64 units); the current buffer is
  // never extended in place, because another holder may be reading it.
  SharedUString& AppendText(UStringRef<E> text) {
    const std::uint64_t n = text.Length();
    if (n == 0) return *this;
    const std::uint64_t length = Length();
    const std::uint64_t needed = length + n;
    std::uint64_t capacity = length * 2 > needed ? length * 2 : needed;
    if (capacity < Base::InlineUnits) capacity = Base::InlineUnits;
    AutoUString<E> fresh(typename AutoUString<E>::SizedTag{}, needed, capacity);
    Unit* out = fresh.Data();
    std::memcpy(out, Begin(), length * sizeof(Unit));
    std::memcpy(out + length, text.Begin(), n * sizeof(Unit));
    ReleaseContent();
    this->TakeFrom(fresh);
    return *this;
  }
  SharedUString& AppendText(Unit unit) { return AppendText(UStringRef<E>(&unit, &unit + 1)); }

  // Unchecked read access; there is no write access, a shared buffer is never written.
  const Unit& operator[](std::uint64_t index) const { return this->begin_[index]; }

  void Clear() { ReleaseContent(); }

 private:
  // Leaves this text empty and inline. The only holder frees its heap buffer,
  // whatever the not-owned flag says; a text that shares its buffer detaches
  // and takes a fresh count, and frees the buffer only if the other holders
  // let go meanwhile (the decrement tells, in the same step).
  void ReleaseContent() {
    if (counter_.IsUnique() || counter_.Detach()) FreeBuffer();
    this->ResetInline();
  }

  void FreeBuffer() noexcept {
    if (!this->IsInline()) ::operator delete(this->begin_);
  }

  // Precondition: this text is empty and inline (released).
  void ShareFrom(const SharedUString& other) {
    if (other.IsInline()) {
      const std::uint64_t n = other.Length();
      std::memcpy(this->inline_, other.begin_, n * sizeof(Unit));
      this->end_ = this->inline_ + n;
    } else {
      this->begin_ = other.begin_;
      this->end_ = other.end_;
      this->capacity_ = other.capacity_;
      this->not_owned_ = true;
      // Marks the source as sharing too; writing only on the first share keeps
      // later copies of the source read-only on it.
      if (!other.not_owned_) const_cast<SharedUString&>(other).not_owned_ = true;
    }
    counter_ = other.counter_;
  }

  LockedReferenceCount counter_;
};
