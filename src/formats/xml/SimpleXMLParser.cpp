#include "formats/xml/SimpleXMLParser.h"

#include <climits>

namespace {

const UStringRef<UTF8> kCDataOpening = MakeRef("![CDATA[");

bool IsHexDigitByte(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned XMLHexValue(std::uint8_t c) {
  if (c <= '9') return c - '0';
  return static_cast<unsigned>(c | 0x20) - 'a' + 10;
}

// Reads a base-16 number the way strtol(text, nullptr, 16) does in the C
// locale: leading white space, an optional sign, an optional "0x" (taken only
// when a digit follows), then digits up to the first non-digit; no digits
// read as 0, and a value out of range saturates at LONG_MAX or LONG_MIN.
long ReadHexLikeStrtol(const std::uint8_t* p, const std::uint8_t* end) {
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (end - p >= 3 && p[0] == '0' && (p[1] | 0x20) == 'x' && IsHexDigitByte(p[2])) p += 2;
  unsigned long magnitude = 0;
  bool overflow = false;
  const unsigned long limit = negative ? static_cast<unsigned long>(LONG_MAX) + 1 : static_cast<unsigned long>(LONG_MAX);
  for (; p < end && IsHexDigitByte(*p); ++p) {
    const unsigned digit = XMLHexValue(*p);
    if (overflow || magnitude > (limit - digit) / 16) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * 16 + digit;
  }
  if (overflow) return negative ? LONG_MIN : LONG_MAX;
  return negative ? static_cast<long>(0 - magnitude) : static_cast<long>(magnitude);
}

}  // namespace

SimpleXMLParserPL::SimpleXMLParserPL() : handler_(this) {}

SimpleXMLParserPL::SimpleXMLParserPL(XMLHandler& handler) : handler_(&handler) {}

CopiedUString<UTF8> SimpleXMLParserPL::DecodeEntity(UStringRef<UTF8> reference) {
  static const struct {
    const char* name;
    const char* text;
  } kNamed[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}};
  for (const auto& n : kNamed) {
    if (reference == MakeRef(n.name)) return CopiedUString<UTF8>(MakeRef(n.text));
  }
  if (reference.Length() >= 3 && reference[1] == '#' && reference[2] == 'x') {
    const long value = ReadHexLikeStrtol(reference.Begin() + 3, reference.End());
    // The low 32 bits taken as a signed value, as the files' readers always have.
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long>(value)));
    if (low <= 255) {
      const auto byte = static_cast<std::uint8_t>(low);
      return CopiedUString<UTF8>(&byte, &byte + 1);
    }
  }
  return CopiedUString<UTF8>(reference);
}

void SimpleXMLParserPL::FlushText() {
  if (text_.empty()) return;
  handler_->Text(UStringRef<UTF8>(text_.data(), text_.data() + text_.size()));
  text_.clear();
}

void SimpleXMLParserPL::DeliverTag(std::uint32_t attributeCount) {
  attributeList_.clear();
  for (std::uint32_t i = 0; i < attributeCount; ++i) attributeList_.push_back(&attributes_[i]);
  const XMLAttributeList list(attributeList_.data(), attributeList_.size());
  if (!tagName_.IsEmpty() && tagName_[0] == '?') {
    handler_->ProcessingInstruction(tagName_.Ref(), list);
  } else {
    handler_->StartElement(tagName_.Ref(), list);
  }
}

void SimpleXMLParserPL::SetState(State next) {
  // Exit action of the old state; the tag-closing ones replace the entry action.
  switch (state_) {
    case InText:
    case InCData:
      FlushText();
      break;
    case InTextEntity: {
      entity_.AppendText(static_cast<std::uint8_t>(';'));
      const CopiedUString<UTF8> decoded = DecodeEntity(entity_.Ref());
      handler_->Text(decoded.Ref());
      break;
    }
    case InTagName:
      if (next == InText) {
        state_ = next;
        DeliverTag(0);
        return;
      }
      break;
    case InEndTagName:
      if (next == InText) {
        state_ = next;
        handler_->EndElement(tagName_.Ref());
        return;
      }
      break;
    case InAttributeGap:
      if (next == InText) {
        state_ = next;
        DeliverTag(attributeCount_);
        return;
      }
      break;
    case InAttributeValue:
      if (next != InValueEntity) ++attributeCount_;
      break;
    case InValueEntity: {
      entity_.AppendText(static_cast<std::uint8_t>(';'));
      const CopiedUString<UTF8> decoded = DecodeEntity(entity_.Ref());
      attributes_[currentAttribute_].value.AppendText(decoded.Ref());
      break;
    }
    default:
      break;
  }

  // Entry action of the new state.
  switch (next) {
    case InTextEntity:
    case InValueEntity:
      entity_.SetEnd(entity_.Data());
      entity_.AppendText(static_cast<std::uint8_t>('&'));
      break;
    case InTagName:
      dashCount_ = 0;
      tagName_.SetEnd(tagName_.Data());
      attributeCount_ = 0;
      break;
    case InAttributeGap: {
      if (attributeCount_ >= attributes_.size()) attributes_.emplace_back();
      currentAttribute_ = attributeCount_;
      XMLAttribute& a = attributes_[currentAttribute_];
      a.name.SetEnd(a.name.Data());
      a.value.SetEnd(a.value.Data());
      break;
    }
    case InAttributeName:
      attributes_[currentAttribute_].name.AppendText(current_);
      break;
    case InComment:
      dashCount_ = 0;
      break;
    default:
      break;
  }
  state_ = next;
}

void SimpleXMLParserPL::Parse(UStringRef<UTF8> input) {
  const std::uint8_t* p = input.Begin();
  const std::uint8_t* const end = input.End();
  while (p < end) {
    if (state_ == InText) {
      // Character data goes to the buffer a run at a time.
      const std::uint8_t* run = p;
      while (p < end && *p != '<' && *p != '&') ++p;
      text_.insert(text_.end(), run, p);
      if (p == end) break;
    }
    const std::uint8_t b = *p++;
    current_ = b;
    switch (state_) {
      case InText:
        SetState(b == '<' ? InTagName : InTextEntity);
        break;
      case InTextEntity:
        if (b == ';') {
          SetState(InText);
        } else {
          entity_.AppendText(b);
        }
        break;
      case InTagName:
        if (b == ' ') {
          if (!tagName_.IsEmpty()) SetState(InAttributeGap);
        } else if (b == '/') {
          SetState(InEndTagName);
        } else if (b == '>') {
          SetState(InText);
        } else if (b == '-') {
          // The dashes of "<!--" never reach the name, wherever they stand.
          if (++dashCount_ == 2) SetState(InComment);
        } else {
          tagName_.AppendText(b);
          if (tagName_.Ref() == kCDataOpening) {
            tagName_.SetEnd(tagName_.Data());
            lag1_ = lag2_ = 0;
            SetState(InCData);
          }
        }
        break;
      case InEndTagName:
        if (b == '>') {
          SetState(InText);
        } else {
          tagName_.AppendText(b);
        }
        break;
      case InAttributeGap:
        if (b == ' ' || b == '?') break;
        SetState(b == '>' ? InText : InAttributeName);
        break;
      case InAttributeName:
        if (b == '=') {
          SetState(AfterEquals);
        } else {
          attributes_[currentAttribute_].name.AppendText(b);
        }
        break;
      case AfterEquals:
        if (b == '"' || b == '\'') {
          quote_ = b;
          SetState(InAttributeValue);
        }
        break;
      case InAttributeValue:
        if (b == quote_) {
          SetState(InAttributeGap);
        } else if (b == '&') {
          SetState(InValueEntity);
        } else {
          attributes_[currentAttribute_].value.AppendText(b);
        }
        break;
      case InValueEntity:
        if (b == ';') {
          SetState(InAttributeValue);
        } else {
          entity_.AppendText(b);
        }
        break;
      case InComment:
        if (b == '-') {
          ++dashCount_;
        } else if (b == '>' && dashCount_ >= 2) {
          SetState(InText);
        } else {
          dashCount_ = 0;
        }
        break;
      case InCData:
        // Output runs two bytes behind, so the "]]" of "]]>" never reaches the text.
        if (b == '>' && lag1_ == ']' && lag2_ == ']') {
          SetState(InText);
        } else {
          if (lag2_ != 0) text_.push_back(lag2_);
          lag2_ = lag1_;
          lag1_ = b;
        }
        break;
    }
  }
}
