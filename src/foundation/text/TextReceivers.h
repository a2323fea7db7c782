#pragma once
// Text sinks. Text moves the way bytes do: it is pushed block by block into a
// UTextReceiver<E> between a Begin and an End. A block may split a character
// anywhere; receivers that care (the transcoders) keep the cut-off units.
//
//   UStringBuilder<UTF16> built(text.Length());
//   StreamTranscoder<UTF16, UTF8> toUTF16(built);
//   toUTF16.Begin(UTF8{}); toUTF16.ReceiveText(b, e); toUTF16.End();
//   CopiedUString<UTF16> result = built.TakeText();
#include <cstdint>
#include <type_traits>
#include <utility>

#include "foundation/streams/ByteStreams.h"
#include "foundation/text/UString.h"

// Text sink of one encoding. Begin takes the encoding's value: the empty tag
// for the fixed encodings, the character-set name for IANANamedTextEncoding.
// A receiver that can use a size hint takes it at construction.
template <class E>
class UTextReceiver {
 public:
  using Encoding = E;
  using Unit = CodeUnit<E>;

  virtual ~UTextReceiver() = default;
  virtual void Begin(const E& encoding) = 0;
  virtual void ReceiveText(const Unit* begin, const Unit* end) = 0;
  virtual void End() = 0;
  // Units the receiver would hold after also receiving [begin, end); 0 for
  // receivers that hold no text.
  virtual std::uint64_t LengthAfter(const Unit* /*begin*/, const Unit* /*end*/) const { return 0; }

  void ReceiveText(UStringRef<E> text) { ReceiveText(text.Begin(), text.End()); }
};

// Collects what it receives into an owned text. Begin empties the text and
// reserves the size hint (inline up to 64 units, else a heap buffer of exactly
// the hint); growth then follows the owned text's doubling. The creator takes
// the result after End.
template <class E>
class UStringBuilder : public UTextReceiver<E> {
 public:
  using Unit = CodeUnit<E>;

  explicit UStringBuilder(std::uint64_t sizeHint = 0) : size_hint_(sizeHint) {}

  void Begin(const E& encoding) override {
    Reserve();
    // A text in a named character set is labelled with the set's name.
    if constexpr (std::is_same_v<E, IANANamedTextEncoding>) text_.SetTextEncoding(encoding);
    (void)encoding;
  }
  using UTextReceiver<E>::ReceiveText;
  void ReceiveText(const Unit* begin, const Unit* end) override {
    if (begin < end) text_.AppendText(UStringRef<E>(begin, end));
  }
  void End() override {}
  std::uint64_t LengthAfter(const Unit* begin, const Unit* end) const override {
    return text_.Length() + UStringRef<E>(begin, end).Length();
  }

  void SetSizeHint(std::uint64_t hint) { size_hint_ = hint; }
  std::uint64_t SizeHint() const { return size_hint_; }

  const CopiedUString<E>& Text() const { return text_; }
  UStringRef<E> Ref() const { return text_.Ref(); }
  // Moves the built text out; the builder is left empty and inline.
  [[nodiscard]] CopiedUString<E> TakeText() { return std::move(text_); }

 private:
  void Reserve() {
    if (size_hint_ <= CopiedUString<E>::InlineUnits) {
      text_.Clear();
    } else {
      text_ = AutoUString<E>(typename AutoUString<E>::SizedTag{}, 0, size_hint_);
    }
  }

  std::uint64_t size_hint_;
  CopiedUString<E> text_;
};

// Builds a text with its own builder (size hint 256) and moves it into a
// target owned text at End. T is CopiedUString<E> or AutoUString<E>.
template <class T>
class UStringReceiver : public UTextReceiver<typename T::Encoding> {
 public:
  using E = typename T::Encoding;
  using Unit = CodeUnit<E>;
  static constexpr std::uint64_t BuilderSizeHint = 256;

  UStringReceiver() : builder_(BuilderSizeHint) {}
  explicit UStringReceiver(T& target) : target_(&target), builder_(BuilderSizeHint) {}
  void SetTarget(T& target) { target_ = &target; }

  void Begin(const E& encoding) override { builder_.Begin(encoding); }
  using UTextReceiver<E>::ReceiveText;
  void ReceiveText(const Unit* begin, const Unit* end) override { builder_.ReceiveText(begin, end); }
  void End() override {
    builder_.End();
    *target_ = builder_.TakeText();
  }

 private:
  T* target_ = nullptr;
  UStringBuilder<E> builder_;
};

// Declares what a byte stream is: the bytes it receives go on unchanged as
// text of encoding E (for IANANamedTextEncoding, of the set it is given). It
// converts nothing.
template <class E>
class TextEncodingDataLabeller : public DataReceiver {
  static_assert(sizeof(CodeUnit<E>) == 1, "bytes are labelled as one-byte text only");

 public:
  TextEncodingDataLabeller() = default;
  explicit TextEncodingDataLabeller(UTextReceiver<E>& target) : target_(&target) {}
  TextEncodingDataLabeller(UTextReceiver<E>& target, const E& encoding) : target_(&target), encoding_(encoding) {}
  void SetTarget(UTextReceiver<E>& target) { target_ = &target; }
  void SetEncoding(const E& encoding) { encoding_ = encoding; }
  const E& Encoding() const { return encoding_; }

  void Begin() override { target_->Begin(encoding_); }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    target_->ReceiveText(begin, end);
  }
  void End() override { target_->End(); }

 private:
  UTextReceiver<E>* target_ = nullptr;
  [[no_unique_address]] E encoding_{};
};

// The other way round: one-byte text goes on as its bytes, so a text writer
// (XML, JSON) can write straight into a byte sink such as a response body.
template <class E>
class TextEncodingDataRemover : public UTextReceiver<E> {
  static_assert(sizeof(CodeUnit<E>) == 1, "only one-byte text is passed on as bytes");

 public:
  explicit TextEncodingDataRemover(DataReceiver& target) : target_(&target) {}

  void Begin(const E&) override { target_->Begin(); }
  using UTextReceiver<E>::ReceiveText;
  void ReceiveText(const CodeUnit<E>* begin, const CodeUnit<E>* end) override {
    target_->ReceiveRange(reinterpret_cast<const std::uint8_t*>(begin), reinterpret_cast<const std::uint8_t*>(end));
  }
  void End() override { target_->End(); }

 private:
  DataReceiver* target_;
};

// Joins several texts into one: text goes on to the target, Begin and End are
// dropped, so the target's owner begins and ends the joined text itself.
template <class E>
class UTextConcatenator : public UTextReceiver<E> {
 public:
  using Unit = CodeUnit<E>;

  UTextConcatenator() = default;
  explicit UTextConcatenator(UTextReceiver<E>& target) : target_(&target) {}
  void SetTarget(UTextReceiver<E>* target) { target_ = target; }
  UTextReceiver<E>* Target() const { return target_; }

  void Begin(const E&) override {}
  using UTextReceiver<E>::ReceiveText;
  void ReceiveText(const Unit* begin, const Unit* end) override {
    // Without a target (outside its owner's Begin and End) text is lost.
    if (target_ != nullptr) target_->ReceiveText(begin, end);
  }
  void End() override {}

 private:
  UTextReceiver<E>* target_ = nullptr;
};
