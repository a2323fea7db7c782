#include "formats/mime/TransferDecoding.h"

#include <string_view>

#include "foundation/text/AsciiText.h"

namespace {

bool IsTransferHex(std::uint8_t b) { return Ascii::HexDigitSet.Contains(b); }
bool IsBlank(std::uint8_t b) { return b == ' ' || b == '\t'; }

}  // namespace

// --- QuotedPrintableLineMaker

void QuotedPrintableLineMaker::Begin(std::uint64_t offset) {
  escapeCount_ = 0;
  blankCount_ = 0;
  target_->Begin(offset);
}

void QuotedPrintableLineMaker::PassHeldEscape() {
  if (escapeCount_ == 0) return;
  target_->LineText(escape_, escape_ + escapeCount_);
  escapeCount_ = 0;
}

void QuotedPrintableLineMaker::Decode(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint8_t* p = begin;
  // Complete an escape that the previous piece cut off.
  while (escapeCount_ > 0 && p < end) {
    if (!IsTransferHex(*p)) {
      PassHeldEscape();
      break;
    }
    escape_[escapeCount_++] = *p++;
    if (escapeCount_ == 3) {
      const auto decoded =
          static_cast<std::uint8_t>((HexDigitValue(escape_[1]) << 4) | HexDigitValue(escape_[2]));
      escapeCount_ = 0;
      target_->LineText(&decoded, &decoded + 1);
    }
  }

  const std::uint8_t* run = p;
  while (p < end) {
    if (*p != '=') {
      ++p;
      continue;
    }
    const std::uint64_t left = static_cast<std::uint64_t>(end - p);
    if (left == 1 || (left == 2 && IsTransferHex(p[1]))) {
      if (run < p) target_->LineText(run, p);
      escapeCount_ = static_cast<std::uint32_t>(left);
      for (std::uint32_t i = 0; i < escapeCount_; ++i) escape_[i] = p[i];
      return;
    }
    if (IsTransferHex(p[1]) && IsTransferHex(p[2])) {
      if (run < p) target_->LineText(run, p);
      const auto decoded = static_cast<std::uint8_t>((HexDigitValue(p[1]) << 4) | HexDigitValue(p[2]));
      target_->LineText(&decoded, &decoded + 1);
      p += 3;
      run = p;
    } else {
      ++p;  // a '=' that starts no escape is text
    }
  }
  if (run < p) target_->LineText(run, p);
}

void QuotedPrintableLineMaker::LineText(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint8_t* textEnd = end;
  while (begin < textEnd && IsBlank(textEnd[-1])) --textEnd;
  if (begin < textEnd) {
    if (blankCount_ > 0) {
      // Blanks held from before are followed by more text: they are content,
      // and an escape they followed was not completed.
      PassHeldEscape();
      target_->LineText(blanks_, blanks_ + blankCount_);
      blankCount_ = 0;
    }
    Decode(begin, textEnd);
  }
  for (const std::uint8_t* b = textEnd; b < end && blankCount_ < BlankHoldCapacity; ++b) blanks_[blankCount_++] = *b;
}

void QuotedPrintableLineMaker::LineEnd(std::uint64_t start, std::uint64_t end) {
  blankCount_ = 0;  // trailing blanks are not part of the line
  PassHeldEscape();
  target_->LineEnd(start, end);
}

void QuotedPrintableLineMaker::End(std::uint64_t offset) {
  PassHeldEscape();
  blankCount_ = 0;
  target_->End(offset);
}

// --- ContentTransferDecoder

LineReceiver& ContentTransferDecoder::Select(ByteRange encodingName, DataReceiver& decoded) {
  const std::string_view name(reinterpret_cast<const char*>(encodingName.begin), encodingName.Length());
  if (name == "base64") {
    base64_.SetTarget(decoded);
    return base64_;
  }
  lines_.SetTarget(decoded);
  if (name == "quoted-printable") {
    quotedPrintable_.SetTarget(lines_);
    return quotedPrintable_;
  }
  return lines_;
}
