// The small XML reader over the files the relay keeps (which a damaged disk or
// another program may have changed): the whole text in one call, then the same
// bytes in small pieces. Both must report the same events, text runs joined.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/xml/SimpleXMLParser.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

class EventLog : public XMLHandler {
 public:
  void StartElement(UStringRef<UTF8> name, XMLAttributeList attributes) override {
    Tag('S', name, attributes);
  }
  void EndElement(UStringRef<UTF8> name) override {
    log += "E(";
    log.append(AsStringView(name));
    log += ')';
  }
  // Pieces of one run of text are joined: how a run is cut is no event.
  void Text(UStringRef<UTF8> text) override {
    if (log.empty() || log.back() != '\x01') log += "T\x02";
    else log.pop_back();
    log.append(AsStringView(text));
    log += '\x01';
  }
  void ProcessingInstruction(UStringRef<UTF8> name, XMLAttributeList attributes) override {
    Tag('P', name, attributes);
  }
  std::string log;

 private:
  void Tag(char kind, UStringRef<UTF8> name, XMLAttributeList attributes) {
    log += kind;
    log += '(';
    log.append(AsStringView(name));
    for (const XMLAttribute* a : attributes) {
      log += '\x03';
      log.append(AsStringView(a->name.Ref()));
      log += '=';
      log.append(AsStringView(a->value.Ref()));
    }
    log += ')';
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EventLog whole;
  {
    SimpleXMLParserPL parser(whole);
    parser.Parse(UStringRef<UTF8>(data, data + size));
  }
  EventLog pieces;
  {
    SimpleXMLParserPL parser(pieces);
    FeedInPieces(data, size, [&](const std::uint8_t* b, const std::uint8_t* e) {
      parser.Parse(UStringRef<UTF8>(b, e));
    });
  }
  if (whole.log != pieces.log) FuzzFailure("split feeding changes the XML events");

  // A subclass receiving its own events, the way the relay's readers use it.
  class Counter : public SimpleXMLParserPL {
   public:
    void StartElement(UStringRef<UTF8>, XMLAttributeList attributes) override { count += 1 + attributes.size(); }
    std::size_t count = 0;
  } counter;
  counter.Parse(UStringRef<UTF8>(data, data + size));

  // References decode without reading outside the text.
  (void)SimpleXMLParserPL::DecodeEntity(UStringRef<UTF8>(data, data + (size < 16 ? size : 16)));
  return 0;
}
