#include "formats/xml/XercesSAX.h"

#include <xercesc/framework/XMLGrammarPool.hpp>
#include <xercesc/parsers/SAX2XMLReaderImpl.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/PanicHandler.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include <exception>
#include <vector>

#include "formats/xml/internal/XercesSupport.h"
#include "foundation/text/Format.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/TextReceivers.h"
#include "foundation/text/Transcoders.h"
#include "platform/files/FileReaders.h"
#include "settings/ConstDataReader.h"

using namespace xercesc;

static_assert(sizeof(XMLCh) == sizeof(CodeUnit<UTF16>), "the library's characters are UTF-16 code units");

CopiedUString<UTF8> XMLChToUTF8(const XMLCh* text, XMLSize_t length) {
  if (text == nullptr || length == 0) return CopiedUString<UTF8>();
  const auto* units = reinterpret_cast<const CodeUnit<UTF16>*>(text);
  UStringBuilder<UTF8> built(4 * length);
  StreamTranscoder<UTF8, UTF16> toUTF8(built);
  toUTF8.Begin(UTF16{});
  toUTF8.ReceiveText(units, units + length);
  toUTF8.End();
  return built.TakeText();
}

CopiedUString<UTF8> XMLChToUTF8(const XMLCh* text) {
  return XMLChToUTF8(text, text == nullptr ? 0 : XMLString::stringLen(text));
}

CopiedUString<UTF8> FormatXMLParseErrorText(UStringRef<UTF8> message, std::uint64_t line, std::uint64_t column) {
  const auto lineText = UnsignedNumeral64(line);
  const auto columnText = UnsignedNumeral64(column);
  return RenderFormatText(MakeRef("XML parsing error: {msg} Line {num}, Character {pos}"), message, lineText.Text(),
                          columnText.Text());
}

CopiedUString<UTF8> FormatXMLParseError(const SAXParseException& error) {
  return FormatXMLParseErrorText(XMLChToUTF8(error.getMessage()).Ref(), error.getLineNumber(),
                                 error.getColumnNumber());
}

namespace {

// Throws out of whatever library call is running: the library cannot go on
// after a panic, and the relay's callers handle the exception.
class XercesCPanicHandler : public PanicHandler {
 public:
  void panic(const PanicHandler::PanicReasons reason) override {
    const char* text = PanicHandler::getPanicReasonString(reason);
    throw XercesPanicError(text != nullptr && *text != '\0' ? text : "Unknown reason");
  }
};

XercesCPanicHandler& ProcessPanicHandler() {
  static XercesCPanicHandler handler;
  return handler;
}

// Hands the library the bytes of a DataReader as they come.
class DataReaderBinInputStream : public BinInputStream {
 public:
  explicit DataReaderBinInputStream(DataReader& reader) : reader_(&reader) {}

  XMLFilePos curPos() const override { return position_; }
  XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override {
    ByteCursor cursor(toFill, toFill + maxToRead);
    reader_->Read(cursor);
    const std::uint64_t count = cursor.Used();
    position_ += count;
    return static_cast<XMLSize_t>(count);
  }
  // None: the library decides the encoding from the bytes and the declaration.
  const XMLCh* getContentType() const override { return nullptr; }
  const XMLCh* getEncoding() const override { return nullptr; }

 private:
  DataReader* reader_;
  std::uint64_t position_ = 0;
};

// UTF-8 text as a zero-terminated string of the library's characters.
std::vector<XMLCh> ToXMLCh(UStringRef<UTF8> text) {
  UStringBuilder<UTF16> built(text.Length() + 1);
  StreamTranscoder<UTF16, UTF8> toUTF16(built);
  toUTF16.Begin(UTF8{});
  toUTF16.ReceiveText(text);
  toUTF16.End();
  std::vector<XMLCh> units(built.Ref().Begin(), built.Ref().End());
  units.push_back(0);
  return units;
}

class DataReaderInputSource : public InputSource {
 public:
  explicit DataReaderInputSource(DataReader& reader) : reader_(&reader) {}
  // A schema needs its own system identifier: the library places relative
  // includes against it, and takes an include whose identifier equals the
  // including schema's (two unset ones do) for the schema itself.
  DataReaderInputSource(DataReader& reader, UStringRef<UTF8> systemId) : reader_(&reader) {
    if (!systemId.IsEmpty()) setSystemId(ToXMLCh(systemId).data());
  }
  // The library owns and deletes the stream.
  BinInputStream* makeStream() const override {
    return new (getMemoryManager()) DataReaderBinInputStream(*reader_);
  }

 private:
  DataReader* reader_;
};

class SAXEntityResolver : public EntityResolver {
 public:
  explicit SAXEntityResolver(XMLEntitySource& source) : source_(&source) {}
  InputSource* resolveEntity(const XMLCh* const publicId, const XMLCh* const systemId) override {
    const CopiedUString<UTF8> system = XMLChToUTF8(systemId);
    DataReader& reader = source_->Resolve(XMLChToUTF8(publicId).Ref(), system.Ref());
    return new DataReaderInputSource(reader, system.Ref());
  }

 private:
  XMLEntitySource* source_;
};

class SAXHandler : public DefaultHandler {
 public:
  explicit SAXHandler(XMLReceiver& receiver) : receiver_(&receiver) {}

  void startElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const,
                    const Attributes& attributes) override {
    XMLAttributeMap map;
    for (XMLSize_t i = 0; i < attributes.getLength(); ++i) {
      CopiedUString<UTF8> key = XMLChToUTF8(attributes.getLocalName(i));
      CopiedUString<UTF8> value = XMLChToUTF8(attributes.getValue(i));
      // Two attributes with one local name (in different namespaces): the
      // later one wins.
      map.insert_or_assign(std::move(key), std::move(value));
    }
    const CopiedUString<UTF8> name = XMLChToUTF8(localname);
    receiver_->StartElement(name.Ref(), map);
  }
  void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override { receiver_->EndElement(); }
  void setDocumentLocator(const Locator* const locator) override { locator_ = locator; }
  // Ends the parse of a document with a document type declaration, before
  // anything of the declaration (an internal subset, an external DTD, the
  // entities it declares) is read.
  [[noreturn]] void RefuseDocumentType() {
    const std::uint64_t line = locator_ != nullptr ? locator_->getLineNumber() : 0;
    const std::uint64_t column = locator_ != nullptr ? locator_->getColumnNumber() : 0;
    throw ExceptionPL(
        FormatXMLParseErrorText(MakeRef("A document type declaration is not allowed."), line, column).Ref());
  }
  // The lexical handler hears only of declarations with a subset or an
  // external identifier; the reader below catches every one.
  void startDTD(const XMLCh* const, const XMLCh* const, const XMLCh* const) override { RefuseDocumentType(); }
  void characters(const XMLCh* const chars, const XMLSize_t length) override {
    const CopiedUString<UTF8> text = XMLChToUTF8(chars, length);
    receiver_->Characters(text.Ref());
  }

  // The first error of either kind, validation errors included, ends the parse.
  void error(const SAXParseException& e) override { throw ExceptionPL(FormatXMLParseError(e).Ref()); }
  void fatalError(const SAXParseException& e) override { throw ExceptionPL(FormatXMLParseError(e).Ref()); }
  void warning(const SAXParseException& e) override {
    if (IsLogCategoryEnabled(MakeRef("debug"))) LogMessage(MakeRef("debug")) << FormatXMLParseError(e).Ref();
  }

 private:
  XMLReceiver* receiver_;
  const Locator* locator_ = nullptr;
};

// The library's SAX2 reader, told by its scanner of every document type
// declaration, a bare "<!DOCTYPE r>" included (the library passes only those
// with a subset or an external identifier on to the lexical handler).
class DocumentTypeRefusingReader : public SAX2XMLReaderImpl {
 public:
  explicit DocumentTypeRefusingReader(SAXHandler& handler)
      : SAX2XMLReaderImpl(XMLPlatformUtils::fgMemoryManager), handler_(&handler) {}

  void doctypeDecl(const DTDElementDecl&, const XMLCh* const, const XMLCh* const, const bool,
                   const bool) override {
    handler_->RefuseDocumentType();
  }

 private:
  SAXHandler* handler_;
};

}  // namespace

XercesInitializer::XercesInitializer() {
  try {
    XMLPlatformUtils::Initialize(XMLUni::fgXercescDefaultLocale, nullptr, &ProcessPanicHandler(), nullptr);
  } catch (const XercesPanicError& e) {
    if (IsLogCategoryEnabled(MakeRef("critical"))) {
      LogMessage(MakeRef("critical")) << "Got Xerces panic at initialization: " << e.Message();
    }
    throw XercesPanicError(e.Message());
  } catch (const std::exception& e) {
    if (IsLogCategoryEnabled(MakeRef("critical"))) {
      LogMessage(MakeRef("critical")) << "Got exception initializing Xerces: " << e.what();
    }
    throw std::exception();
  } catch (...) {
    if (IsLogCategoryEnabled(MakeRef("critical"))) LogMessage(MakeRef("critical")) << "Got exception initializing Xerces";
    throw;
  }
}

XercesInitializer::~XercesInitializer() { XMLPlatformUtils::Terminate(); }

// Destroyed in reverse order of the members: the reader first, then the
// handler, then the resolver.
struct XercesSAXParser::Parts {
  std::unique_ptr<SAXEntityResolver> resolver;
  std::unique_ptr<SAXHandler> handler;
  std::unique_ptr<SAX2XMLReader> reader;
};

XercesSAXParser::XercesSAXParser(XMLReceiver& receiver, const FileLocation* schema, XMLEntitySource* entities)
    : parts_(std::make_unique<Parts>()) {
  parts_->handler = std::make_unique<SAXHandler>(receiver);
  parts_->reader = std::make_unique<DocumentTypeRefusingReader>(*parts_->handler);
  SAX2XMLReader& reader = *parts_->reader;
  reader.setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
  reader.setFeature(XMLUni::fgXercesSchema, true);
  reader.setFeature(XMLUni::fgXercesSchemaFullChecking, true);
  // Nothing a document names is ever fetched: document type declarations
  // are refused (DocumentTypeRefusingReader), external DTDs are not loaded, and
  // schemaLocation hints are ignored (below).
  reader.setFeature(XMLUni::fgXercesLoadExternalDTD, false);

  if (entities != nullptr) {
    parts_->resolver = std::make_unique<SAXEntityResolver>(*entities);
    reader.setEntityResolver(parts_->resolver.get());
  }

  if (schema != nullptr) {
    reader.setFeature(XMLUni::fgSAX2CoreValidation, true);
    reader.setFeature(XMLUni::fgXercesDynamic, false);
    UnixPlatform::FileReadingPath file(*schema);
    FileReader fileReader(file, 0);
    DataReaderInputSource source(fileReader, schema->Text().Ref());
    reader.loadGrammar(source, Grammar::SchemaGrammarType, true);
    file.Close();
    reader.setFeature(XMLUni::fgXercesUseCachedGrammarInParse, true);
  } else {
    reader.setFeature(XMLUni::fgSAX2CoreValidation, false);
  }
  // Set after the caller's schema is loaded, so that the schema's own
  // includes still resolve while every document is kept to the cached
  // grammar and to the caller's entity source.
  reader.setFeature(XMLUni::fgXercesLoadSchema, false);
  reader.setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);

  reader.setContentHandler(parts_->handler.get());
  reader.setErrorHandler(parts_->handler.get());
  reader.setLexicalHandler(parts_->handler.get());
}

XercesSAXParser::~XercesSAXParser() = default;

void XercesSAXParser::Parse(DataReader& reader) {
  DataReaderInputSource source(reader);
  parts_->reader->parse(source);
}

void XercesSAXParser::ParseBytes(const std::uint8_t* begin, const std::uint8_t* end) {
  ConstDataReader reader(begin, end);
  Parse(reader);
}

void XercesSAXParser::SetFeature(std::u16string_view name, bool value) {
  std::vector<XMLCh> terminated(name.begin(), name.end());
  terminated.push_back(0);
  parts_->reader->setFeature(terminated.data(), value);
}
