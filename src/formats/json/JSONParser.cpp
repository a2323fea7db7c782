#include "formats/json/JSONParser.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/numbers/Numerals.h"
#include "platform/files/FileReaders.h"

namespace {

bool IsWhitespace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One code point (from one unit or a surrogate pair) as UTF-8.
std::uint8_t EncodeUTF8(std::uint32_t cp, std::uint8_t* out) {
  if (cp < 0x80) {
    out[0] = static_cast<std::uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

constexpr std::uint8_t kByteOrderMark[3] = {0xEF, 0xBB, 0xBF};

}  // namespace

void JSONParser::Begin(const UTF8&) {
  pending_.clear();
  mark_fill_ = 0;
  depth_ = 0;
  values_ = 0;
  Push(State::kValue);
  state_ = State::kMark;
  receiver_->Begin();
}

void JSONParser::ReceiveText(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint8_t* p = begin;
  while (p < end) Feed(p, end);
}

void JSONParser::End() {
  if (state_ == State::kMark) {
    // Fewer than three bytes came: they are text, not a byte-order mark.
    std::uint8_t held[3];
    const std::uint8_t n = mark_fill_;
    std::memcpy(held, mark_, n);
    mark_fill_ = 0;
    state_ = State::kWhitespace;
    ReceiveText(held, held + n);
  }
  if (!pending_.empty()) throw InvalidJSON();
  switch (state_) {
    case State::kDigits:
    case State::kAfterInteger:
    case State::kAfterFraction:
      FinishNumber();
      state_ = State::kWhitespace;
      [[fallthrough]];
    case State::kWhitespace:
      receiver_->End();
      return;
    default:
      throw InvalidJSON();
  }
}

void JSONParser::Pop() {
  if (pending_.empty()) throw InvalidJSON();
  state_ = pending_.back();
  pending_.pop_back();
}

void JSONParser::OpenContainer() {
  if (++depth_ > kMaxJSONNesting) throw JSONNestingTooDeep();
}

void JSONParser::CloseContainer() { --depth_; }

void JSONParser::StartKey() {
  Push(State::kObjectNext);
  Push(State::kValue);
  Push(State::kColon);
  Push(State::kKeyQuote);
  receiver_->BeginKey();
  key_ = true;
  state_ = State::kWhitespace;
}

void JSONParser::AppendNumberByte(std::uint8_t c) {
  if (number_length_ >= sizeof number_) throw DataOverflow();
  number_[number_length_++] = c;
}

void JSONParser::FinishNumber() {
  const UStringRef<UTF8> text(number_, number_ + number_length_);
  if (text.Contains('.')) {
    const char* first = reinterpret_cast<const char*>(number_);
    const char* last = first + number_length_;
    double value = 0;
    const auto r = std::from_chars(first, last, value);
    if (r.ec == std::errc::result_out_of_range) {
      // The grammar admits this only through a large exponent: its sign tells
      // an overflow (to an infinity) from an underflow (to zero).
      const bool negative = number_[0] == '-';
      const char* e = static_cast<const char*>(std::memchr(first, 'e', number_length_));
      if (!e) e = static_cast<const char*>(std::memchr(first, 'E', number_length_));
      const bool tiny = e && e + 1 < last && e[1] == '-';
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
      if (negative) value = -value;
    } else if (r.ec != std::errc() || r.ptr != last) {
      throw InvalidJSON();
    }
    receiver_->ReceiveFloat(static_cast<long double>(value));
    return;
  }
  std::int64_t signed_value = 0;
  if (ParseSignedNumeral64(text, signed_value) == 0) {
    receiver_->ReceiveInteger(signed_value);
    return;
  }
  std::uint64_t unsigned_value = 0;
  if (ParseUnsignedNumeral64(text, unsigned_value) == 0) {
    receiver_->ReceiveUnsignedInteger(unsigned_value);
    return;
  }
  throw InvalidJSON();
}

// After the fourth digit of a \u escape.
void JSONParser::FinishEscapeUnit() {
  if (unit_index_ == 0) {
    const std::uint16_t u = units_[0];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate: the low half must follow at once as a second escape.
      unit_index_ = 1;
      backslash_u_position_ = 0;
      state_ = State::kBackslashU;
      return;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) throw InvalidJSON();
    std::uint8_t out[4];
    const std::uint8_t n = EncodeUTF8(u, out);
    receiver_->ReceiveText(UStringRef<UTF8>(out, out + n));
  } else {
    const std::uint16_t low = units_[1];
    if (low < 0xDC00 || low > 0xDFFF) throw InvalidJSON();
    const std::uint32_t cp = 0x10000 + ((static_cast<std::uint32_t>(units_[0]) - 0xD800) << 10) + (low - 0xDC00);
    std::uint8_t out[4];
    const std::uint8_t n = EncodeUTF8(cp, out);
    receiver_->ReceiveText(UStringRef<UTF8>(out, out + n));
  }
  state_ = State::kString;
}

// Runs the current state's handler once on at least one available byte.
// Handlers keep everything they have seen in members, so a piece may end
// anywhere.
void JSONParser::Feed(const std::uint8_t*& p, const std::uint8_t* end) {
  const std::uint8_t c = *p;
  switch (state_) {
    case State::kMark: {
      mark_[mark_fill_++] = c;
      ++p;
      if (mark_fill_ < 3) return;
      mark_fill_ = 0;
      state_ = State::kWhitespace;
      if (std::memcmp(mark_, kByteOrderMark, 3) != 0) {
        std::uint8_t held[3];
        std::memcpy(held, mark_, 3);
        ReceiveText(held, held + 3);
      }
      return;
    }
    case State::kWhitespace:
      while (p < end && IsWhitespace(*p)) ++p;
      if (p < end) Pop();
      return;
    case State::kValue:
      // Every value passes here once, at its first byte.
      if (++values_ > valueLimit_) throw JSONTooManyValues();
      switch (c) {
        case '"':
          ++p;
          key_ = false;
          receiver_->BeginString();
          state_ = State::kString;
          return;
        case '[':
          ++p;
          OpenContainer();
          receiver_->BeginArray();
          Push(State::kArrayFirst);
          state_ = State::kWhitespace;
          return;
        case '{':
          ++p;
          OpenContainer();
          receiver_->BeginObject();
          Push(State::kObjectFirst);
          state_ = State::kWhitespace;
          return;
        case 't':
          literal_ = "true";
          break;
        case 'f':
          literal_ = "false";
          break;
        case 'n':
          literal_ = "null";
          break;
        default:
          if (c == '-' || IsDigit(c)) {
            number_length_ = 0;
            number_phase_ = NumberPhase::kInteger;
            state_ = State::kMinus;
            return;
          }
          throw InvalidJSON();
      }
      literal_position_ = 0;
      state_ = State::kLiteral;
      return;
    case State::kLiteral:
      if (c != static_cast<std::uint8_t>(literal_[literal_position_])) throw InvalidJSON();
      ++p;
      if (literal_[++literal_position_] != '\0') return;
      if (literal_[0] == 'n') {
        receiver_->ReceiveNull();
      } else {
        receiver_->ReceiveBool(literal_[0] == 't');
      }
      state_ = State::kWhitespace;
      return;
    case State::kObjectFirst:
      if (c == '}') {
        ++p;
        CloseContainer();
        receiver_->EndObject();
        state_ = State::kWhitespace;
        return;
      }
      StartKey();
      return;
    case State::kKeyQuote:
      if (c != '"') throw InvalidJSON();
      ++p;
      state_ = State::kString;
      return;
    case State::kColon:
      if (c != ':') throw InvalidJSON();
      ++p;
      state_ = State::kWhitespace;
      return;
    case State::kObjectNext:
      if (c == ',') {
        ++p;
        StartKey();
        return;
      }
      if (c != '}') throw InvalidJSON();
      ++p;
      CloseContainer();
      receiver_->EndObject();
      state_ = State::kWhitespace;
      return;
    case State::kArrayFirst:
      if (c == ']') {
        ++p;
        CloseContainer();
        receiver_->EndArray();
        state_ = State::kWhitespace;
        return;
      }
      Push(State::kArrayNext);
      Push(State::kValue);
      state_ = State::kWhitespace;
      return;
    case State::kArrayNext:
      if (c == ',') {
        ++p;
        Push(State::kArrayNext);
        Push(State::kValue);
        state_ = State::kWhitespace;
        return;
      }
      if (c != ']') throw InvalidJSON();
      ++p;
      CloseContainer();
      receiver_->EndArray();
      state_ = State::kWhitespace;
      return;
    case State::kString: {
      // Plain runs go out as slices of the caller's piece, without a copy.
      const std::uint8_t* run = p;
      while (p < end && *p != '"' && *p != '\\') ++p;
      if (p > run) receiver_->ReceiveText(UStringRef<UTF8>(run, p));
      if (p == end) return;
      if (*p++ == '\\') {
        state_ = State::kEscape;
        return;
      }
      if (key_) {
        receiver_->EndKey();
      } else {
        receiver_->EndString();
      }
      state_ = State::kWhitespace;
      return;
    }
    case State::kEscape: {
      std::uint8_t out;
      switch (c) {
        case '"':
        case '/':
        case '\\':
          out = c;
          break;
        case 'b':
          out = 0x08;
          break;
        case 'f':
          out = 0x0C;
          break;
        case 'n':
          out = 0x0A;
          break;
        case 'r':
          out = 0x0D;
          break;
        case 't':
          out = 0x09;
          break;
        case 'u':
          ++p;
          unit_index_ = 0;
          hex_digits_ = 0;
          units_[0] = 0;
          state_ = State::kHex;
          return;
        default:
          throw InvalidJSON();
      }
      ++p;
      receiver_->ReceiveText(UStringRef<UTF8>(&out, &out + 1));
      state_ = State::kString;
      return;
    }
    case State::kHex: {
      const int v = HexValue(c);
      if (v < 0) throw InvalidJSON();
      ++p;
      units_[unit_index_] = static_cast<std::uint16_t>(units_[unit_index_] * 16 + v);
      if (++hex_digits_ == 4) FinishEscapeUnit();
      return;
    }
    case State::kBackslashU:
      if (c != (backslash_u_position_ == 0 ? '\\' : 'u')) throw InvalidJSON();
      ++p;
      if (++backslash_u_position_ == 2) {
        hex_digits_ = 0;
        units_[1] = 0;
        state_ = State::kHex;
      }
      return;
    case State::kMinus:
      if (c == '-') {
        ++p;
        AppendNumberByte(c);
      }
      state_ = State::kFirstDigit;
      return;
    case State::kFirstDigit:
      if (c == '0') {
        ++p;
        AppendNumberByte(c);
        state_ = State::kAfterInteger;
        return;
      }
      if (!IsDigit(c)) throw InvalidJSON();
      number_phase_ = NumberPhase::kInteger;
      state_ = State::kDigitRequired;
      return;
    case State::kDigitRequired:
      if (!IsDigit(c)) throw InvalidJSON();
      ++p;
      AppendNumberByte(c);
      state_ = State::kDigits;
      return;
    case State::kDigits:
      while (p < end && IsDigit(*p)) AppendNumberByte(*p++);
      if (p == end) return;
      switch (number_phase_) {
        case NumberPhase::kInteger:
          state_ = State::kAfterInteger;
          return;
        case NumberPhase::kFraction:
          state_ = State::kAfterFraction;
          return;
        case NumberPhase::kExponent:
          FinishNumber();
          state_ = State::kWhitespace;
          return;
      }
      return;
    case State::kAfterInteger:
      if (c == '.') {
        ++p;
        AppendNumberByte(c);
        number_phase_ = NumberPhase::kFraction;
        state_ = State::kDigitRequired;
        return;
      }
      FinishNumber();
      state_ = State::kWhitespace;
      return;
    case State::kAfterFraction:
      if (c == 'e' || c == 'E') {
        ++p;
        AppendNumberByte(c);
        state_ = State::kExponentSign;
        return;
      }
      FinishNumber();
      state_ = State::kWhitespace;
      return;
    case State::kExponentSign:
      if (c == '+' || c == '-') {
        ++p;
        AppendNumberByte(c);
      } else if (!IsDigit(c)) {
        throw InvalidJSON();
      }
      number_phase_ = NumberPhase::kExponent;
      state_ = State::kDigitRequired;
      return;
  }
}

// --- JSONValueMaker -----------------------------------------------------------

namespace {

// The heap a block of n bytes takes: an 8-byte header, 16-byte steps, 32
// bytes at least; a large block is mapped on its own, in whole pages.
constexpr std::uint64_t HeapBlock(std::uint64_t n) {
  if (n >= (128u << 10)) return (n + 16 + 4095) / 4096 * 4096;
  return n + 8 <= 32 ? 32 : (n + 8 + 15) / 16 * 16;
}

// A value of the tree: its object, the count record of its holders and its
// holder in the parent, three times over for an array's element (a vector
// keeps room for up to twice its elements, three times while it grows).
template <class T>
constexpr std::uint64_t ValueBytes =
    HeapBlock(sizeof(T)) + HeapBlock(sizeof(std::int64_t)) + 3 * sizeof(SharingPtr<JSONValue>);

// A member of an object: its node in the object's map (the tree's links,
// the key and the value's holder), the value itself counted apart.
constexpr std::uint64_t MemberBytes =
    HeapBlock(4 * sizeof(void*) + sizeof(CopiedUString<UTF8>) + sizeof(SharingPtr<JSONValue>));

// The heap a text of that capacity takes: none while it fits inline.
std::uint64_t TextBytes(std::uint64_t capacity) {
  return capacity <= CopiedUString<UTF8>::InlineUnits ? 0 : HeapBlock(capacity);
}

}  // namespace

SharingPtr<JSONValue> JSONValueMaker::GetValue() const {
  if (values_.empty()) throw NoJSONValue();
  return values_.back();
}

void JSONValueMaker::BeginObject() {
  Take(ValueBytes<JSONObject>);
  values_.push_back(SharingPtr<JSONValue>(new JSONObject()));
}

void JSONValueMaker::BeginArray() {
  Take(ValueBytes<JSONArray>);
  values_.push_back(SharingPtr<JSONValue>(new JSONArray()));
}

void JSONValueMaker::StartText() {
  // After a text went into the tree the pending one is empty; after a
  // failure it may still hold room.
  pending_text_.Clear();
  if (share_) share_->Give(pending_taken_);
  pending_taken_ = 0;
}

void JSONValueMaker::ReceiveText(UStringRef<UTF8> piece) {
  const std::uint64_t needed = pending_text_.Length() + piece.Length();
  if (share_ && needed > pending_text_.Capacity()) {
    // The text moves to a larger block, twice its length when that is
    // more, and holds both for a moment: the new block is taken first, the
    // old one given back once it is freed.
    const std::uint64_t doubled = 2 * pending_text_.Length();
    const std::uint64_t grown = TextBytes(doubled > needed ? doubled : needed);
    share_->Take(grown);
    pending_text_.AppendText(piece);
    share_->Give(pending_taken_);
    pending_taken_ = grown;
    // Should the text have grown otherwise, the share follows what it holds.
    const std::uint64_t held = TextBytes(pending_text_.Capacity());
    if (held > pending_taken_) share_->Take(held - pending_taken_);
    if (held < pending_taken_) share_->Give(pending_taken_ - held);
    pending_taken_ = held;
    return;
  }
  pending_text_.AppendText(piece);
}

void JSONValueMaker::EndKey() {
  Take(MemberBytes);
  // The key's text goes on with what was taken for it: to the stack of
  // names, then into its object.
  keys_.push_back(std::move(pending_text_));
  pending_taken_ = 0;
}

void JSONValueMaker::EndString() {
  Take(ValueBytes<JSONString>);
  SharingPtr<JSONValue> value(new JSONString(std::move(pending_text_)));
  pending_taken_ = 0;
  Attach(std::move(value));
}

void JSONValueMaker::ReceiveInteger(std::int64_t value) {
  Take(ValueBytes<JSONInteger>);
  Attach(SharingPtr<JSONValue>(new JSONInteger(value)));
}

void JSONValueMaker::ReceiveUnsignedInteger(std::uint64_t value) {
  Take(ValueBytes<JSONUnsignedInteger>);
  Attach(SharingPtr<JSONValue>(new JSONUnsignedInteger(value)));
}

void JSONValueMaker::ReceiveFloat(long double value) {
  Take(ValueBytes<JSONFloat>);
  Attach(SharingPtr<JSONValue>(new JSONFloat(value)));
}

void JSONValueMaker::ReceiveBool(bool value) {
  Take(ValueBytes<JSONBool>);
  Attach(SharingPtr<JSONValue>(new JSONBool(value)));
}

void JSONValueMaker::ReceiveNull() {
  Take(ValueBytes<JSONNull>);
  Attach(SharingPtr<JSONValue>(new JSONNull()));
}

void JSONValueMaker::EndContainer() {
  if (values_.empty()) throw NoJSONValue();
  SharingPtr<JSONValue> done = values_.back();
  values_.pop_back();
  Attach(std::move(done));
}

// Containers are attached to their parent when they end, so a member's
// value is complete when its name is used.
void JSONValueMaker::Attach(SharingPtr<JSONValue> value) {
  if (values_.empty()) {
    values_.push_back(std::move(value));
    return;
  }
  JSONValue& top = *values_.back();
  if (top.IsObject()) {
    if (keys_.empty()) throw NoJSONValue();
    top.AddPair(std::move(keys_.back()), std::move(value));
    keys_.pop_back();
    return;
  }
  top.AddValue(std::move(value));
}

// --- Entry points -------------------------------------------------------------

SharingPtr<JSONValue> ParseJSON(DataReader& reader, std::uint64_t valueLimit) {
  JSONValueMaker maker;
  JSONParser parser;
  parser.SetReceiver(maker);
  parser.SetValueLimit(valueLimit);
  TextEncodingDataLabeller<UTF8> labeller(parser);
  CopyData(reader, labeller);
  return maker.GetValue();
}

namespace {

SharingPtr<JSONValue> ParseWhole(const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t valueLimit,
                                 JSONBudgetShare* share) {
  // The bytes are all there: they go to the parser as one piece.
  JSONValueMaker maker(share);
  JSONParser parser;
  parser.SetReceiver(maker);
  parser.SetValueLimit(valueLimit);
  parser.Begin();
  parser.ReceiveText(begin, end);
  parser.End();
  return maker.GetValue();
}

}  // namespace

SharingPtr<JSONValue> ParseJSON(const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t valueLimit) {
  return ParseWhole(begin, end, valueLimit, nullptr);
}

SharingPtr<JSONValue> ParseJSON(UStringRef<UTF8> text, std::uint64_t valueLimit) {
  return ParseWhole(text.Begin(), text.End(), valueLimit, nullptr);
}

SharingPtr<JSONValue> ParseJSON(const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t valueLimit,
                                JSONBudgetShare& share) {
  return ParseWhole(begin, end, valueLimit, &share);
}

SharingPtr<JSONValue> ParseJSON(UStringRef<UTF8> text, std::uint64_t valueLimit, JSONBudgetShare& share) {
  return ParseWhole(text.Begin(), text.End(), valueLimit, &share);
}

SharingPtr<JSONValue> ParseJSONFile(const FileLocation& location) {
  UnixPlatform::FileReadingPath path(location);
  FileReader reader(path, 0);
  return ParseJSON(reader);
}
