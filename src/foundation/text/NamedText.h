#pragma once
// Text in a character set known only at run time: a file whose byte-order mark
// or configuration names its encoding, a MIME header word marked with a
// charset, a value stored in the deployment's encoding. Such text carries the
// set's name with it, as the value of the tag IANANamedTextEncoding.
//
//   IANANamedTextEncoding latin1(MakeRef("iso-8859-1"));
//   UStringRef<IANANamedTextEncoding> word(latin1, bytes, bytes + n);
//
// Names are kept as written (case and alias); whether two names denote one
// set is SameCharsetName's answer, never byte equality. The converter-free
// transcoder here handles UTF-8, ISO-8859-1 and US-ASCII; every other set
// goes through the converters of the encoding library.
#include <cstdint>
#include <utility>

#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/ConstData.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/TextReceivers.h"
#include "foundation/text/Transcoders.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

// The name of a character set, at most 48 bytes ("UTF-16LE", "iso-8859-1",
// "windows-1252"); a longer name throws ConstDataCapacityExceeded.
struct IANANamedTextEncoding {
  static constexpr std::uint64_t NameCapacity = 48;

  IANANamedTextEncoding() = default;
  explicit IANANamedTextEncoding(UStringRef<UTF8> name) { name_.Assign(name); }
  explicit IANANamedTextEncoding(const char* name) { name_.Assign(MakeRef(name == nullptr ? "" : name)); }

  void SetName(UStringRef<UTF8> name) { name_.Assign(name); }
  // The name as written; valid while this value lives unchanged.
  UStringRef<UTF8> Name() const { return name_.Text(); }
  // The same, zero-terminated.
  const char* CName() const { return name_.CString(); }

 private:
  ConstData<NameCapacity> name_;
};

// A range of bytes in a named character set: the set's name, then the bytes.
template <>
class UStringRef<IANANamedTextEncoding> {
 public:
  using Encoding = IANANamedTextEncoding;
  using Unit = std::uint8_t;
  static constexpr std::uint64_t NotFound = ~std::uint64_t{0};

  UStringRef() = default;
  // Bytes with an unnamed set; owned texts label their ranges themselves.
  UStringRef(const Unit* begin, const Unit* end) : begin_(begin), end_(end) {}
  UStringRef(const IANANamedTextEncoding& encoding, const Unit* begin, const Unit* end)
      : encoding_(encoding), begin_(begin), end_(end) {}

  const IANANamedTextEncoding& TextEncoding() const { return encoding_; }
  const Unit* Begin() const { return begin_; }
  const Unit* End() const { return end_; }
  const Unit& operator[](std::uint64_t i) const { return begin_[i]; }
  std::uint64_t Length() const { return begin_ < end_ ? static_cast<std::uint64_t>(end_ - begin_) : 0; }
  std::uint64_t ByteLength() const { return Length(); }
  bool IsEmpty() const { return !(begin_ < end_); }
  Unit First() const { return *begin_; }
  Unit Last() const { return end_[-1]; }

 private:
  IANANamedTextEncoding encoding_;
  const Unit* begin_ = nullptr;
  const Unit* end_ = nullptr;
};

// What the two owned named texts share: the owned text's storage and
// operations, plus the set's name, which copies and moves carry along and
// appending keeps.
template <class Derived>
class NamedOwnedUString : public OwnedUStringBase<IANANamedTextEncoding, Derived> {
  using Base = OwnedUStringBase<IANANamedTextEncoding, Derived>;

 public:
  using Unit = std::uint8_t;

  const IANANamedTextEncoding& TextEncoding() const { return encoding_; }
  void SetTextEncoding(const IANANamedTextEncoding& encoding) { encoding_ = encoding; }

  UStringRef<IANANamedTextEncoding> Ref() const {
    return UStringRef<IANANamedTextEncoding>(encoding_, this->Begin(), this->End());
  }
  operator UStringRef<IANANamedTextEncoding>() const { return Ref(); }

  Derived& Assign(UStringRef<IANANamedTextEncoding> r) {
    IANANamedTextEncoding encoding = r.TextEncoding();
    Base::Assign(r);
    encoding_ = encoding;
    return static_cast<Derived&>(*this);
  }
  Derived& Replace(std::uint64_t index, std::uint64_t count, UStringRef<IANANamedTextEncoding> r) {
    const IANANamedTextEncoding keep = encoding_;
    Base::Replace(index, count, r);
    encoding_ = keep;
    return static_cast<Derived&>(*this);
  }
  void Swap(Derived& other) { std::swap(static_cast<Derived&>(*this), other); }

 protected:
  NamedOwnedUString() = default;
  NamedOwnedUString(const IANANamedTextEncoding& encoding, const Unit* first, const Unit* last)
      : Base(first, last), encoding_(encoding) {}
  NamedOwnedUString(const NamedOwnedUString& o) : Base(o), encoding_(o.encoding_) {}
  NamedOwnedUString(NamedOwnedUString&& o) noexcept : Base(std::move(o)), encoding_(o.encoding_) {}
  NamedOwnedUString& operator=(const NamedOwnedUString& o) {
    if (this != &o) {
      Base::operator=(o);
      encoding_ = o.encoding_;
    }
    return *this;
  }
  NamedOwnedUString& operator=(NamedOwnedUString&& o) noexcept {
    if (this != &o) {
      Base::operator=(std::move(o));
      encoding_ = o.encoding_;
    }
    return *this;
  }
  // Takes the storage and the name of the other owned named text.
  template <class D2>
  void TakeNamed(NamedOwnedUString<D2>& o) noexcept {
    const IANANamedTextEncoding encoding = o.TextEncoding();
    this->MoveAssignFrom(o);
    encoding_ = encoding;
  }

 private:
  IANANamedTextEncoding encoding_;
};

template <>
class CopiedUString<IANANamedTextEncoding> : public NamedOwnedUString<CopiedUString<IANANamedTextEncoding>> {
 public:
  using Unit = std::uint8_t;

  CopiedUString() = default;
  CopiedUString(UStringRef<IANANamedTextEncoding> r) : NamedOwnedUString(r.TextEncoding(), r.Begin(), r.End()) {}
  CopiedUString(const IANANamedTextEncoding& encoding, const Unit* first, const Unit* last)
      : NamedOwnedUString(encoding, first, last) {}
  CopiedUString(const CopiedUString&) = default;
  CopiedUString(CopiedUString&&) noexcept = default;
  template <class D2>
  CopiedUString(NamedOwnedUString<D2>&& o) noexcept {
    TakeNamed(o);
  }
  CopiedUString& operator=(const CopiedUString&) = default;
  CopiedUString& operator=(CopiedUString&&) noexcept = default;
  template <class D2>
  CopiedUString& operator=(NamedOwnedUString<D2>&& o) noexcept {
    TakeNamed(o);
    return *this;
  }

  const Unit& operator[](std::uint64_t i) const { return this->begin_[i]; }
  Unit& operator[](std::uint64_t i) { return this->begin_[i]; }
};

template <>
class AutoUString<IANANamedTextEncoding> : public NamedOwnedUString<AutoUString<IANANamedTextEncoding>> {
 public:
  using Unit = std::uint8_t;
  struct SizedTag {};

  AutoUString() = default;
  AutoUString(UStringRef<IANANamedTextEncoding> r) : NamedOwnedUString(r.TextEncoding(), r.Begin(), r.End()) {}
  AutoUString(const IANANamedTextEncoding& encoding, const Unit* first, const Unit* last)
      : NamedOwnedUString(encoding, first, last) {}
  // A text of `length` unspecified bytes in storage of at least `capacity`.
  AutoUString(SizedTag, std::uint64_t length, std::uint64_t capacity) { this->InitSized(length, capacity); }
  AutoUString(const AutoUString&) = default;
  AutoUString(AutoUString&&) noexcept = default;
  template <class D2>
  AutoUString(NamedOwnedUString<D2>&& o) noexcept {
    TakeNamed(o);
  }
  AutoUString& operator=(const AutoUString&) = default;
  AutoUString& operator=(AutoUString&&) noexcept = default;
  template <class D2>
  AutoUString& operator=(NamedOwnedUString<D2>&& o) noexcept {
    TakeNamed(o);
    return *this;
  }

  Unit& At(std::uint64_t i) {
    if (this->IsEmpty() || i >= this->Length()) throw std::out_of_range("operator[] range error");
    return this->begin_[i];
  }
  const Unit& At(std::uint64_t i) const { return const_cast<AutoUString*>(this)->At(i); }
};

// Begin asked for a character set that needs a converter (anything but
// UTF-8, ISO-8859-1 and US-ASCII, aliases included).
VLT_DECLARE_EXCEPTION(EncodingUnknownToSimpleIANATranscoder, DebuggableException);

template <class To>
class SimpleIANATranscoder;

// Text in UTF-8, ISO-8859-1 or US-ASCII (by SameCharsetName, so "latin1" or
// "ANSI_X3.4-1968" too, but not "UTF8") to UTF-8, without a converter: the
// route is chosen anew at each Begin. UTF-8 passes unchecked, ISO-8859-1
// bytes each become one character, US-ASCII refuses bytes above 0x7F with
// InvalidTextEncoding. Other sets throw EncodingUnknownToSimpleIANATranscoder
// from Begin. Allocates nothing: the routes are members.
template <>
class SimpleIANATranscoder<UTF8> : public UTextReceiver<IANANamedTextEncoding> {
 public:
  SimpleIANATranscoder() = default;
  explicit SimpleIANATranscoder(UTextReceiver<UTF8>& target) : target_(&target) {}
  SimpleIANATranscoder(const SimpleIANATranscoder&) = delete;
  SimpleIANATranscoder& operator=(const SimpleIANATranscoder&) = delete;
  void SetTarget(UTextReceiver<UTF8>& target) { target_ = &target; }

  void Begin(const IANANamedTextEncoding& encoding) override;
  using UTextReceiver<IANANamedTextEncoding>::ReceiveText;
  void ReceiveText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  UTextReceiver<UTF8>* target_ = nullptr;
  DataReceiver* route_ = nullptr;
  TextEncodingDataLabeller<USAscii> ascii_labeller_;
  StreamTranscoder<UTF8, USAscii> ascii_;
  TextEncodingDataLabeller<Latin1> latin1_labeller_;
  StreamTranscoder<UTF8, Latin1> latin1_;
  TextEncodingDataLabeller<UTF8> utf8_labeller_;
};

template <>
class StreamTranscoder<UTF8, IANANamedTextEncoding> : public SimpleIANATranscoder<UTF8> {
 public:
  using SimpleIANATranscoder<UTF8>::SimpleIANATranscoder;
};

// Text that arrives in parts, each in a set of its own (a MIME header value of
// encoded words and plain runs). The caller announces each part and pushes its
// bytes through the returned receiver (Begin, ReceiveRange, End).
class MulticharsetTextReceiver {
 public:
  virtual ~MulticharsetTextReceiver() = default;
  virtual void Begin(const UTF8&) = 0;
  // A part in the receiver's default set.
  virtual DataReceiver& DefaultCharsetPart() = 0;
  // A part in the named set; a name above 48 bytes throws
  // ConstDataCapacityExceeded.
  virtual DataReceiver& CharsetPart(const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) = 0;
  virtual void End() = 0;
};

template <class To>
class HeaderTranscoder;

// Turns a header value's parts into one UTF-8 text: the output sees one
// Begin, the parts' text in order, and one End. Parts announced outside Begin
// and End are lost. A part in a set other than UTF-8, ISO-8859-1 or US-ASCII
// throws EncodingUnknownToSimpleIANATranscoder from its receiver's Begin.
template <>
class HeaderTranscoder<UTF8> : public MulticharsetTextReceiver {
 public:
  HeaderTranscoder() = default;
  HeaderTranscoder(UTextReceiver<UTF8>& output, const IANANamedTextEncoding& defaultEncoding)
      : default_encoding_(defaultEncoding), output_(&output) {}
  HeaderTranscoder(const HeaderTranscoder&) = delete;
  HeaderTranscoder& operator=(const HeaderTranscoder&) = delete;
  void SetOutput(UTextReceiver<UTF8>& output) { output_ = &output; }
  void SetDefaultEncoding(const IANANamedTextEncoding& encoding) { default_encoding_ = encoding; }

  void Begin(const UTF8&) override;
  DataReceiver& DefaultCharsetPart() override;
  DataReceiver& CharsetPart(const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) override;
  void End() override;

 private:
  DataReceiver& Part(const IANANamedTextEncoding& encoding);

  IANANamedTextEncoding default_encoding_;
  UTextReceiver<UTF8>* output_ = nullptr;
  TextEncodingDataLabeller<IANANamedTextEncoding> part_labeller_;
  StreamTranscoder<UTF8, IANANamedTextEncoding> part_transcoder_;
  UTextConcatenator<UTF8> joiner_;
};
