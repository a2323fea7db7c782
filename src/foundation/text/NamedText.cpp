/*
 * Turns bytes in a charset named at run time into UTF-8 text. Begin picks a chain of member
 * objects by charset name, and the bytes then run through that chain to the target. The header
 * transcoder feeds its parts through one such chain and joins the results into a single output.
 */
#include "foundation/text/NamedText.h"

#include "foundation/text/CharsetNames.h"

namespace {
const IANANamedTextEncoding& UTF8Name() {
  static const IANANamedTextEncoding name("utf-8");
  return name;
}
const IANANamedTextEncoding& Latin1Name() {
  static const IANANamedTextEncoding name("iso-8859-1");
  return name;
}
const IANANamedTextEncoding& AsciiName() {
  static const IANANamedTextEncoding name("us-ascii");
  return name;
}
}  // namespace

void SimpleIANATranscoder<UTF8>::Begin(const IANANamedTextEncoding& encoding) {
  if (SameCharsetName(encoding, UTF8Name())) {
    utf8_labeller_.SetTarget(*target_);
    route_ = &utf8_labeller_;
  } else if (SameCharsetName(encoding, Latin1Name())) {
    // Bytes run from the labeller through the transcoder to the target; byte E9 arrives as C3 A9.
    latin1_.SetTarget(*target_);
    latin1_labeller_.SetTarget(latin1_);
    route_ = &latin1_labeller_;
  } else if (SameCharsetName(encoding, AsciiName())) {
    ascii_.SetTarget(*target_);
    ascii_labeller_.SetTarget(ascii_);
    route_ = &ascii_labeller_;
  } else {
    // Forget the earlier text's route; ReceiveText and End need a Begin that succeeded.
    route_ = nullptr;
    throw EncodingUnknownToSimpleIANATranscoder();
  }
  route_->Begin();
}

void SimpleIANATranscoder<UTF8>::ReceiveText(const std::uint8_t* begin, const std::uint8_t* end) {
  route_->ReceiveRange(begin, end);
}

void SimpleIANATranscoder<UTF8>::End() { route_->End(); }

void HeaderTranscoder<UTF8>::Begin(const UTF8&) {
  output_->Begin(UTF8{});
  joiner_.SetTarget(output_);
}

DataReceiver& HeaderTranscoder<UTF8>::Part(const IANANamedTextEncoding& encoding) {
  // The same labeller and transcoder serve each part, so finish one before asking for the next.
  part_labeller_.SetEncoding(encoding);
  part_labeller_.SetTarget(part_transcoder_);
  part_transcoder_.SetTarget(joiner_);
  return part_labeller_;
}

DataReceiver& HeaderTranscoder<UTF8>::DefaultCharsetPart() { return Part(default_encoding_); }

DataReceiver& HeaderTranscoder<UTF8>::CharsetPart(const std::uint8_t* nameBegin, const std::uint8_t* nameEnd) {
  return Part(IANANamedTextEncoding(UStringRef<UTF8>(nameBegin, nameEnd)));
}

void HeaderTranscoder<UTF8>::End() {
  // The joiner's target marks an open text: a repeated End finds none and sends nothing.
  if (UTextReceiver<UTF8>* output = joiner_.Target()) output->End();
  joiner_.SetTarget(nullptr);
}
