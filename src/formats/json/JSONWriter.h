#pragma once
// Compact JSON output: a streaming writer that turns calls (open an object,
// write a key, write a string, close the object) into JSON text without any
// whitespace and hands it, piece by piece, to a UTextReceiver<UTF8>.
//
//   CopiedUString<UTF8> text;
//   UStringReceiver<CopiedUString<UTF8>> out(text);
//   JSONWriter w(out);
//   w.Begin();
//   w.BeginObject(); w.WriteKey(MakeRef("a")); w.WriteUnsigned(1); w.EndObject();
//   w.End();                                              // text: {"a":1}
//
// Caveat: the writer tracks no nesting. It neither rejects nor repairs an
// unbalanced sequence, a value without a key inside an object or a key inside
// an array: what the calls ask for is written. Its only state is whether the
// next item needs a comma first.
//
// Strings are escaped as follows: control bytes, '"', '\'', '/', '\\' and
// 0x7F are escaped (\b \t \n \f \r \" \\ or \u00xx with lower-case digits);
// bytes from 0x80 pass unchanged.
#include <concepts>
#include <cstdint>

#include "foundation/containers/DuplicatingPtr.h"
#include "foundation/text/TextReceivers.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"

// Passes received text to its target without beginning or ending it, so an
// escaper can write into an output that someone else begins and ends.
template <class E>
class UTextAppender;

template <>
class UTextAppender<UTF8> : public UTextReceiver<UTF8> {
 public:
  using UTextReceiver<UTF8>::ReceiveText;
  void SetTarget(UTextReceiver<UTF8>& target) { target_ = &target; }
  void Begin(const UTF8&) override {}
  void ReceiveText(const std::uint8_t* begin, const std::uint8_t* end) override { target_->ReceiveText(begin, end); }
  void End() override {}
  std::uint64_t LengthAfter(const std::uint8_t*, const std::uint8_t*) const override { return 0; }

 private:
  UTextReceiver<UTF8>* target_ = nullptr;
};

// A text receiver that writes what it receives, escaped for a JSON string,
// into its target (without the quotes). Plain runs go out as slices of the
// received text.
class JSONEscaper : public UTextReceiver<UTF8> {
 public:
  using UTextReceiver<UTF8>::ReceiveText;
  void SetTarget(UTextReceiver<UTF8>& target) { target_ = &target; }
  void Begin(const UTF8& encoding) override { target_->Begin(encoding); }
  void ReceiveText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override { target_->End(); }
  std::uint64_t LengthAfter(const std::uint8_t*, const std::uint8_t*) const override { return 0; }

 private:
  UTextReceiver<UTF8>* target_ = nullptr;
};

class JSONWriter {
 public:
  // The output must outlive the writer.
  explicit JSONWriter(UTextReceiver<UTF8>& output) : output_(output) {}
  JSONWriter(const JSONWriter&) = delete;
  JSONWriter& operator=(const JSONWriter&) = delete;
  virtual ~JSONWriter() = default;

  virtual void Begin();
  virtual void End();
  virtual void BeginObject() { WriteToken(MakeRef("{")); }
  virtual void EndObject() { WriteCloser(MakeRef("}")); }
  // A comma when needed, the quoted escaped key, then ':'.
  virtual void WriteKey(UStringRef<UTF8> key);
  virtual void BeginArray() { WriteToken(MakeRef("[")); }
  virtual void EndArray() { WriteCloser(MakeRef("]")); }
  virtual void WriteString(UStringRef<UTF8> text);
  // ',' when the last item was a complete value or a closing bracket.
  virtual void WriteSeparator();
  // A comma when needed, then the token; no comma before what follows it.
  virtual void WriteToken(UStringRef<UTF8> token);
  // The token, never a comma before it.
  virtual void WriteCloser(UStringRef<UTF8> token);

  // Decimal text of a signed 64-bit value.
  void WriteUnsigned(std::int64_t value);
  // A bool here is a mistake (WriteBool was meant).
  template <class T>
    requires std::same_as<T, bool>
  void WriteUnsigned(T) = delete;
  void WriteBool(bool value);
  void WriteNull();
  // The number as FormatFloatingPoint writes it (relative precision 1e-15
  // unless given), with "0" put before a decimal point that has no digit
  // before it. An infinity or NaN, which JSON cannot express, is written as
  // null, so the output always stays valid JSON.
  void WriteFloat(double value, double precision = 1e-15);
  // The number, or null for an empty holder.
  void WriteOptional(const DuplicatingPtr<std::uint32_t>& value);
  // Text written as it is: no quotes, no escaping.
  void WriteRaw(UStringRef<UTF8> text);

  void StartObject() { BeginObject(); }
  void FinishObject() { EndObject(); }
  void WriteCString(const char* text);
  void WriteStringRange(UStringRef<UTF8> text) { WriteString(text); }
  template <class OwnedText>
  void WriteStringOf(const OwnedText& text) {
    WriteString(text.Ref());
  }
  // The location's path as a string. A path held as raw bytes that are not
  // valid UTF-8 throws the conversion's exception, so the output never gets
  // a key without a value.
  void WriteFileLocation(const FileLocation& location);

  // Opens a string value: text sent to the returned receiver (Begin, any
  // number of ReceiveText calls, End) arrives in the output escaped; its Begin
  // and End do not reach the output. EndStringValue closes the quotes.
  UTextReceiver<UTF8>& BeginStringValue();
  void EndStringValue();

 private:
  void WriteQuotedEscaped(UStringRef<UTF8> text);

  UTextReceiver<UTF8>& output_;
  bool separator_pending_ = false;
  JSONEscaper escaper_;
  UTextAppender<UTF8> appender_;
};

// The escaped text, without quotes.
[[nodiscard]] CopiedUString<UTF8> EscapeJSONText(UStringRef<UTF8> text);
