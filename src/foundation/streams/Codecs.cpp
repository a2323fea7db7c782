#include "foundation/streams/Codecs.h"

#include <array>

#include "foundation/text/AsciiText.h"

namespace {

constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotInAlphabet = 255;

constexpr std::array<std::uint8_t, 256> MakeDecodingTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kNotInAlphabet;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(Base64Alphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> DecodingTable = MakeDecodingTable();

bool IsHexCodecDigit(std::uint8_t c) { return Ascii::HexDigitSet.Contains(c); }

}  // namespace

// --- Base64

void Base64Encoder::Filter(ByteCursor& input, ByteCursor& output) {
  for (;;) {
    while (pending_ >= 6) {
      if (output.IsFull()) return;
      pending_ -= 6;
      *output.current++ = static_cast<std::uint8_t>(Base64Alphabet[(bits_ >> pending_) & 63]);
    }
    bits_ &= (1u << pending_) - 1;  // only the pending bits matter
    if (input.IsFull()) return;
    bits_ = (bits_ << 8) | *input.current++;
    pending_ += 8;
  }
}

void Base64Encoder::Finish(ByteCursor& output) {
  while (pending_ >= 6) {
    pending_ -= 6;
    output.Put(static_cast<std::uint8_t>(Base64Alphabet[(bits_ >> pending_) & 63]));
  }
  if (pending_ == 2 || pending_ == 4) {
    const std::uint32_t last = (bits_ << (6 - pending_)) & 63;
    output.Put(static_cast<std::uint8_t>(Base64Alphabet[last]));
    output.Put('=');
    if (pending_ == 2) output.Put('=');
  }
  pending_ = 0;
  bits_ = 0;
}

void Base64Decoder::Filter(ByteCursor& input, ByteCursor& output) {
  while (!input.IsFull()) {
    const std::uint8_t value = DecodingTable[*input.current];
    if (value == kNotInAlphabet) {
      ++input.current;
      continue;
    }
    if (pending_ >= 2 && output.IsFull()) throw DataOverflow();
    ++input.current;
    bits_ = ((bits_ << 6) | value) & 0xFFF;
    pending_ += 6;
    if (pending_ >= 8) {
      pending_ -= 8;
      *output.current++ = static_cast<std::uint8_t>(bits_ >> pending_);
      if (output.IsFull()) return;
    }
  }
}

bool Base64Decoder::CheckTable() {
  for (unsigned c = 0; c < 256; ++c) {
    std::uint8_t expected = kNotInAlphabet;
    if (c >= 'A' && c <= 'Z') expected = static_cast<std::uint8_t>(c - 'A');
    else if (c >= 'a' && c <= 'z') expected = static_cast<std::uint8_t>(c - 'a' + 26);
    else if (c >= '0' && c <= '9') expected = static_cast<std::uint8_t>(c - '0' + 52);
    else if (c == '+' || c == '/') continue;
    if (DecodingTable[c] != expected) return false;
  }
  return true;
}

void Base64DecodingDataMaker::Begin(std::uint64_t) {
  decoder_.Reset();
  target_->Begin();
}

void Base64DecodingDataMaker::LineText(const std::uint8_t* begin, const std::uint8_t* end) {
  ByteCursor input = ByteCursor::Input(begin, end);
  while (!input.IsFull()) {
    std::uint8_t piece[80];
    ByteCursor output(piece, piece + sizeof piece);
    decoder_.Filter(input, output);
    target_->ReceiveRange(piece, output.current);
  }
}

void Base64DecodingDataMaker::End(std::uint64_t) { target_->End(); }

// --- Hex

void HexEncoder::Filter(ByteCursor& input, ByteCursor& output) {
  if (pending_ != 0) {
    if (output.IsFull()) return;
    *output.current++ = pending_;
    pending_ = 0;
  }
  while (!input.IsFull() && output.Remaining() >= 2) {
    const std::uint8_t b = *input.current++;
    *output.current++ = static_cast<std::uint8_t>(HexDigitForNibble(b >> 4));
    *output.current++ = static_cast<std::uint8_t>(HexDigitForNibble(b & 15));
  }
  if (!input.IsFull() && output.Remaining() == 1) {
    const std::uint8_t b = *input.current++;
    *output.current++ = static_cast<std::uint8_t>(HexDigitForNibble(b >> 4));
    pending_ = static_cast<std::uint8_t>(HexDigitForNibble(b & 15));
  }
}

void HexEncoder::Finish(ByteCursor& output) {
  if (pending_ == 0) return;
  output.Put(pending_);
  pending_ = 0;
}

void HexDecoder::Filter(ByteCursor& input, ByteCursor& output) {
  while (!input.IsFull()) {
    const std::uint8_t c = *input.current;
    if (!IsHexCodecDigit(c)) throw InvalidHexDigit();
    if (pending_ == 0) {
      pending_ = c;
      ++input.current;
      continue;
    }
    if (output.IsFull()) return;
    ++input.current;
    *output.current++ = static_cast<std::uint8_t>((HexDigitValue(pending_) << 4) | HexDigitValue(c));
    pending_ = 0;
  }
}

void HexDecoder::Finish(ByteCursor&) {
  pending_ = 0;
  throw InvalidHexDigit();
}

// --- Percent decoding

void URLDecoder::Filter(ByteCursor& input, ByteCursor& output) {
  for (;;) {
    if (output.IsFull()) return;
    if (state_ == SavedPending) {
      *output.current++ = saved_;
      state_ = Plain;
      continue;
    }
    if (input.IsFull()) return;
    const std::uint8_t c = *input.current;
    switch (state_) {
      case Plain:
        ++input.current;
        if (c == '%') state_ = AfterPercent;
        else *output.current++ = c;
        break;
      case AfterPercent:
        if (IsHexCodecDigit(c)) {
          saved_ = c;
          ++input.current;
          state_ = AfterDigit;
        } else {
          // Not an escape: the '%' stands for itself and c is read again as plain.
          *output.current++ = '%';
          state_ = Plain;
        }
        break;
      case AfterDigit:
        if (IsHexCodecDigit(c)) {
          ++input.current;
          *output.current++ = static_cast<std::uint8_t>((HexDigitValue(saved_) << 4) | HexDigitValue(c));
        } else {
          *output.current++ = '%';
          state_ = SavedPending;
          continue;
        }
        state_ = Plain;
        break;
      case SavedPending: break;
    }
  }
}

void URLDecoder::Finish(ByteCursor& output) {
  switch (state_) {
    case Plain: break;
    case AfterPercent: output.Put('%'); break;
    case AfterDigit:
      output.Put('%');
      output.Put(saved_);
      break;
    case SavedPending: output.Put(saved_); break;
  }
  state_ = Plain;
}

// --- Whole-value helpers

std::string Base64Encode(ByteRange bytes) {
  Base64Encoder encoder;
  return FilterToStdString(bytes.begin, bytes.end, encoder);
}

CopiedUString<UTF8> Base64UrlEncode(ByteRange bytes) {
  const std::string standard = Base64Encode(bytes);
  CopiedUString<UTF8> result;
  for (const char c : standard) {
    if (c == '=') continue;
    const char mapped = c == '+' ? '-' : c == '/' ? '_' : c;
    result.AppendText(static_cast<std::uint8_t>(mapped));
  }
  return result;
}

std::vector<std::uint8_t> Base64Decode(UStringRef<UTF8> text) {
  std::vector<std::uint8_t> bytes;
  VectorAppender sink(&bytes);
  Base64Decoder decoder;
  FilterInto(sink, text.Begin(), text.End(), decoder);
  return bytes;
}

std::vector<std::uint8_t> Base64UrlDecode(UStringRef<UTF8> text) {
  std::string standard(reinterpret_cast<const char*>(text.Begin()), text.Length());
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  const auto* b = reinterpret_cast<const std::uint8_t*>(standard.data());
  return Base64Decode(UStringRef<UTF8>(b, b + standard.size()));
}

std::string HexEncode(ByteRange bytes) {
  HexEncoder encoder;
  return FilterToStdString(bytes.begin, bytes.end, encoder);
}

CopiedUString<UTF8> HexEncodeToUString(ByteRange bytes) {
  HexEncoder encoder;
  return FilterToUString(bytes.begin, bytes.end, encoder);
}

std::string HexDecode(UStringRef<UTF8> text) {
  HexDecoder decoder;
  return FilterToStdString(text.Begin(), text.End(), decoder);
}

CopiedUString<UTF8> URLDecodeToText(UStringRef<UTF8> text) {
  std::string form(reinterpret_cast<const char*>(text.Begin()), text.Length());
  for (char& c : form) {
    if (c == '+') c = ' ';
  }
  URLDecoder decoder;
  const auto* b = reinterpret_cast<const std::uint8_t*>(form.data());
  return FilterToUString(b, b + form.size(), decoder);
}
