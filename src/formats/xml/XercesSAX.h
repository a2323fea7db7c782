#pragma once
// XML read through the XML library's SAX2 reader (Xerces-C), kept entirely
// behind this header.
//
// - XercesInitializer: initialises the library for the life of the object.
//   The relay's run holds one for the whole run; every parse happens inside.
// - XercesSAXParser: one reader, configured once, that parses documents from
//   any DataReader into the calls of an XMLReceiver, validating against an
//   XML Schema when one is given.
//
//   XercesInitializer library;
//   XercesSAXParser parser(receiver, nullptr, nullptr);
//   parser.ParseBytes(ByteRange(text));   // ExceptionPL "XML parsing error: ..." on bad input
//
// The reader refuses every document type declaration and never fetches
// anything a document names: no external entity, DTD, or schema from a
// schemaLocation hint is read from the network or the file system. Entities
// are resolved only through an XMLEntitySource the caller gives; the schema
// the caller gives is loaded from its file at construction.
//
// Errors and validation errors end the parse with an ExceptionPL reading
// "XML parsing error: {msg} Line {num}, Character {pos}"; the receiver has
// then seen the events before the error. Warnings go to the "debug" log.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "formats/xml/XMLTreeElement.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"

// The library called its panic handler; the message is the library's reason.
class XercesPanicError : public DebuggableException {
 public:
  explicit XercesPanicError(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Initialises the library (with the relay's panic handler) on construction
// and terminates it on destruction. The library counts initialisations, so
// nested guards are allowed; construct the first on the main thread before
// any parse.
class XercesInitializer {
 public:
  XercesInitializer();
  ~XercesInitializer();
  XercesInitializer(const XercesInitializer&) = delete;
  XercesInitializer& operator=(const XercesInitializer&) = delete;
};

// Resolves the external entities of a document. The returned reader stays
// owned by the source and must remain valid until the parse ends.
class XMLEntitySource {
 public:
  virtual ~XMLEntitySource() = default;
  virtual DataReader& Resolve(UStringRef<UTF8> publicId, UStringRef<UTF8> systemId) = 0;
};

// Receiver of a document's events. Names are local names (no prefix); the
// attribute map holds local names too, a later attribute of the same local
// name replacing an earlier one. Text arrives in pieces; CDATA sections come
// as ordinary text.
class XMLReceiver {
 public:
  virtual ~XMLReceiver() = default;
  virtual void StartElement(UStringRef<UTF8> name, const XMLAttributeMap& attributes) = 0;
  virtual void EndElement() = 0;
  virtual void Characters(UStringRef<UTF8> text) = 0;
};

class XercesSAXParser {
 public:
  // schema: an XML Schema file to validate against, or null for none (the
  // platform's file errors, or the library's exception for an unusable
  // schema, come out of the constructor). entities: the only resolver of
  // external entities, or null.
  XercesSAXParser(XMLReceiver& receiver, const FileLocation* schema, XMLEntitySource* entities);
  ~XercesSAXParser();
  XercesSAXParser(const XercesSAXParser&) = delete;
  XercesSAXParser& operator=(const XercesSAXParser&) = delete;

  // Parses one document read from the reader to its end; the library decides
  // the character encoding from the bytes and the declaration. Exceptions of
  // the reader pass through.
  void Parse(DataReader& reader);
  void ParseBytes(const std::uint8_t* begin, const std::uint8_t* end);
  void ParseBytes(ByteRange bytes) { ParseBytes(bytes.begin, bytes.end); }
  // One more named feature of the library's reader.
  void SetFeature(std::u16string_view name, bool value);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};
