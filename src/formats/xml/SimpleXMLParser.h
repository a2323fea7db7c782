#pragma once
// SimpleXMLParserPL: the relay's own small XML reader, for the XML files the
// relay writes itself (the replication server list, the URL-to-site-ID map,
// the gather state). It is a byte-at-a-time state machine that reports what it
// recognises to an XMLHandler: start tags with their attributes, end tags,
// character data and processing instructions.
//
//   class Names : public SimpleXMLParserPL {
//     void StartElement(UStringRef<UTF8> name, XMLAttributeList) override { ... }
//   };
//   Names p; p.Parse(MakeRef("<a b='1'>x</a>"));
//
// It reads a small subset of XML and never validates or fails: input it does
// not understand simply yields odd events. Only the space byte separates
// attributes; "&lt;", "&gt;", "&amp;", "&quot;" and "&#xHH;" up to 255 are
// decoded (a reference gives one byte, not a UTF-8 character); an
// empty-element tag "<a/>" gives only an end event. The writer of
// formats/xml/XMLWriter.h escapes exactly so that its files read back unchanged.
//
// Everything passed to a handler points into the parser's buffers and is valid
// only during the call. Input may be fed in pieces cut at any byte; character
// data after the last tag is kept back and never delivered.
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/text/UString.h"

// One attribute of a tag: name and value, references in the value decoded.
struct XMLAttribute {
  CopiedUString<UTF8> name;
  CopiedUString<UTF8> value;
};

// The attributes of one tag, in document order.
using XMLAttributeList = std::span<const XMLAttribute* const>;

// Receiver of the small parser's events.
class XMLHandler {
 public:
  virtual ~XMLHandler() = default;
  virtual void StartElement(UStringRef<UTF8> name, XMLAttributeList attributes) = 0;
  virtual void EndElement(UStringRef<UTF8> name) = 0;
  // One piece of character data; a run of text may arrive in several pieces
  // (split at every reference and CDATA section).
  virtual void Text(UStringRef<UTF8> text) = 0;
  // The name keeps its leading '?' ("?xml" for the declaration).
  virtual void ProcessingInstruction(UStringRef<UTF8> name, XMLAttributeList attributes) = 0;
};

class SimpleXMLParserPL : public XMLHandler {
 public:
  enum State : std::uint32_t {
    InText,
    InTextEntity,
    InTagName,
    InEndTagName,
    InAttributeGap,
    InAttributeName,
    AfterEquals,
    InAttributeValue,
    InValueEntity,
    InComment,
    InCData,
  };

  // Events go to the parser's own handler operations (overridden by a subclass).
  SimpleXMLParserPL();
  // Events go to the given handler, which must outlive the parser.
  explicit SimpleXMLParserPL(XMLHandler& handler);
  ~SimpleXMLParserPL() override = default;
  SimpleXMLParserPL(const SimpleXMLParserPL&) = delete;
  SimpleXMLParserPL& operator=(const SimpleXMLParserPL&) = delete;

  // Runs every byte of the input through the state machine. State persists
  // between calls. Exceptions of the handler pass through.
  void Parse(UStringRef<UTF8> input);

  // The reference text from '&' to ';' inclusive decoded: one of the four
  // named entities, or "&#x" with a hexadecimal value of at most 255 (one byte);
  // anything else comes back unchanged.
  static CopiedUString<UTF8> DecodeEntity(UStringRef<UTF8> reference);

  // XMLHandler: every event is ignored unless a subclass overrides it.
  void StartElement(UStringRef<UTF8>, XMLAttributeList) override {}
  void EndElement(UStringRef<UTF8>) override {}
  void Text(UStringRef<UTF8>) override {}
  void ProcessingInstruction(UStringRef<UTF8>, XMLAttributeList) override {}

 private:
  void SetState(State next);
  void FlushText();
  void DeliverTag(std::uint32_t attributeCount);

  State state_ = InText;
  std::uint8_t current_ = 0;
  std::uint8_t lag1_ = 0;  // inside CDATA: the previous byte, 0 for none
  std::uint8_t lag2_ = 0;  // inside CDATA: the byte before that
  std::uint8_t quote_ = 0;
  std::vector<std::uint8_t> text_;
  CopiedUString<UTF8> entity_;
  CopiedUString<UTF8> tagName_;
  std::vector<const XMLAttribute*> attributeList_;
  // Reused from tag to tag: grows to the largest attribute count seen.
  std::vector<XMLAttribute> attributes_;
  std::uint32_t currentAttribute_ = 0;
  std::uint32_t attributeCount_ = 0;
  std::int32_t dashCount_ = 0;
  XMLHandler* handler_;
};
