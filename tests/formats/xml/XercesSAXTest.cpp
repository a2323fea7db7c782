/*
 * Feeds documents to the Xerces-based SAX parser and checks the calls its receiver gets, written
 * down as one compact string. The fixture's helpers return either that string or the message of
 * the parse error. A recording entity source and a loopback listener show whether the parser asked
 * for or connected to anything a document names. A derived fixture adds a schema file, which is
 * loaded when the parser is constructed and then validates the document.
 */
#include "formats/xml/XercesSAX.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/xml/internal/XercesSupport.h"
#include "support/MemoryStreams.h"
#include "support/TestSupport.h"

namespace xerces_sax_test {

namespace {

std::string S(UStringRef<UTF8> r) { return std::string(AsStringView(r)); }

// Writes the receiver's calls as text: S(name|a=v|...) E C(text). Character
// data arriving in several pieces is joined into one C(...).
class EventLog : public XMLReceiver {
 public:
  void StartElement(UStringRef<UTF8> name, const XMLAttributeMap& attributes) override {
    log += "S(" + S(name);
    for (const auto& [k, v] : attributes) log += "|" + S(k.Ref()) + "=" + S(v.Ref());
    log += ")";
    inText_ = false;
  }
  void EndElement() override {
    log += "E";
    inText_ = false;
  }
  void Characters(UStringRef<UTF8> text) override {
    if (inText_) {
      // The log ends with the closing parenthesis of the current C(...), so the new piece goes in
      // just before it: "C(a)" followed by "b" becomes "C(ab)". This keeps the log independent of
      // how the parser splits text.
      log.insert(log.size() - 1, S(text));
    } else {
      log += "C(" + S(text) + ")";
    }
    // A start or end tag clears the flag, so text on the two sides of a tag gets separate entries.
    // Comments are not reported and therefore do not split text.
    inText_ = true;
  }
  std::string log;

 private:
  bool inText_ = false;
};

// Counts every call, so a test can show that nothing was resolved.
class RecordingEntities : public XMLEntitySource {
 public:
  DataReader& Resolve(UStringRef<UTF8> publicId, UStringRef<UTF8> systemId) override {
    calls.push_back(S(publicId) + " " + S(systemId));
    // The caller gets a reference, so the reader has to live on after this call. Holding it by
    // unique_ptr keeps its address fixed when the vector grows.
    readers.emplace_back(std::make_unique<testsupport::MemoryReader>(content));
    return *readers.back();
  }
  std::string content;
  std::vector<std::string> calls;
  std::vector<std::unique_ptr<testsupport::MemoryReader>> readers;
};

// A loopback listener on a free port; Connected tells whether anyone came.
class Listener {
 public:
  Listener() {
    // Non-blocking, so that accept returns at once with an error when nobody has connected,
    // instead of hanging the test.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname
    // reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // From here on the system completes connections and queues them by itself, so one made during
    // a parse is still found when Connected is called afterwards.
    listen(fd_, 4);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool Connected() {
    // Each call takes one waiting connection off the queue.
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class XercesSAX : public testing::Test {
 protected:
  // Without a schema nothing is validated. If the parse throws, the local log is lost, so tests
  // that need the events before an error build their own parser.
  std::string Parse(const std::string& doc, const FileLocation* schema = nullptr, XMLEntitySource* entities = nullptr) {
    EventLog log;
    XercesSAXParser parser(log, schema, entities);
    parser.ParseBytes(ByteRange(doc));
    return log.log;
  }
  // The message of the parse error the document raises ("" when none).
  std::string ErrorOf(const std::string& doc, const FileLocation* schema = nullptr,
                      XMLEntitySource* entities = nullptr) {
    // An accepted document also gives "", which fails the prefix checks in the callers. Exceptions
    // of other types pass through and fail the test.
    try {
      Parse(doc, schema, entities);
    } catch (const ExceptionPL& e) {
      return S(e.Message());
    }
    return "";
  }

  XercesInitializer library_;
  testsupport::ScratchDirectory scratch_;
};

TEST_F(XercesSAX, ReportsLocalNamesAndAttributes) {
  // The CDATA section joins the text before it, the comment leaves no trace, and the empty element
  // e still gets both a start and an end.
  EXPECT_EQ(Parse("<?xml version='1.0'?><r a='1'>t<![CDATA[<c>]]><!-- no --><e/></r>"), "S(r|a=1)C(t<c>)S(e)EE");
  // Prefixes are dropped from element and attribute names, and the namespace declaration itself is
  // not reported as an attribute.
  EXPECT_EQ(Parse("<p:r xmlns:p='urn:p' p:x='1'/>"), "S(r|x=1)E");
  // Two attributes with the local name x: the one listed later wins.
  EXPECT_EQ(Parse("<r xmlns:p='urn:p' x='plain' p:x='prefixed'/>"), "S(r|x=prefixed)E");
}

TEST_F(XercesSAX, ReadsAnyDataReaderWhateverItsBlockSize) {
  const std::string doc = "<?xml version='1.0' encoding='UTF-8'?>\n<r a='\xc3\xa9'>\n  <c>x&amp;y</c>\n</r>";
  const std::string whole = Parse(doc);
  EventLog log;
  XercesSAXParser parser(log, nullptr, nullptr);
  // One byte per read splits every tag and the two-byte letter across reads; the events must come
  // out the same as from the whole text.
  testsupport::MemoryReader oneByte(doc, 1);
  parser.Parse(oneByte);
  EXPECT_EQ(log.log, whole);
  // Whitespace inside r is reported as text, but the line break between the declaration and the
  // root is not.
  EXPECT_EQ(whole, "S(r|a=\xc3\xa9)C(\n  )S(c)C(x&y)EC(\n)E");
}

TEST_F(XercesSAX, ErrorsNameLineAndColumn) {
  const std::string error = ErrorOf("<r>\n<a>\n</r>");
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(error.rfind("XML parsing error: ", 0), 0u) << error;
  EXPECT_NE(error.find(" Line 3, Character "), std::string::npos) << error;

  const xercesc::SAXParseException at(u"bad thing", nullptr, nullptr, 3, 7);
  EXPECT_EQ(S(FormatXMLParseError(at).Ref()), "XML parsing error: bad thing Line 3, Character 7");

  // The receiver saw the events before the error.
  EventLog log;
  XercesSAXParser parser(log, nullptr, nullptr);
  EXPECT_THROW(parser.ParseBytes(ByteRange(std::string_view("<r><a>x</b></r>"))), ExceptionPL);
  // The mismatched end tag reports nothing: the log stops after x, with no E for a.
  EXPECT_EQ(log.log, "S(r)S(a)C(x)");
}

TEST_F(XercesSAX, RefusesDocumentTypesAndFetchesNothingTheyName) {
  const std::string secret = scratch_ / "secret.txt";
  testsupport::WriteFileBytes(secret, "SECRET");
  Listener listener;
  RecordingEntities entities;
  // The source would answer with the same text as the file, so one search of the log covers both
  // ways in.
  entities.content = "SECRET";

  const std::string documents[] = {
      "<?xml version='1.0'?>\n<!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + secret + "'>]>\n<r>&x;</r>",
      "<!DOCTYPE r SYSTEM '" + listener.URL("/r.dtd") + "'><r/>",
      "<!DOCTYPE r PUBLIC '-//X//DTD X//EN' '" + listener.URL("/p.dtd") + "'><r/>",
  };
  for (const std::string& doc : documents) {
    SCOPED_TRACE(doc);
    // Each document runs once without an entity source and once with one. The cast gives the
    // braced list a single pointer type.
    for (RecordingEntities* source : {static_cast<RecordingEntities*>(nullptr), &entities}) {
      EventLog log;
      XercesSAXParser parser(log, nullptr, source);
      std::string error;
      try {
        parser.ParseBytes(ByteRange(doc));
      } catch (const ExceptionPL& e) {
        error = S(e.Message());
      }
      EXPECT_EQ(error.rfind("XML parsing error: ", 0), 0u) << error;
      EXPECT_NE(error.find(" Line "), std::string::npos) << error;
      // Events sent before the refusal stay in the log, so the error alone would not prove that
      // the file's text was kept out.
      EXPECT_EQ(log.log.find("SECRET"), std::string::npos);
    }
  }
  EXPECT_TRUE(entities.calls.empty());
  // Checked after all the runs; a connection made by an earlier one would still be waiting in the
  // queue.
  EXPECT_FALSE(listener.Connected());
}

// A declaration with neither an internal subset nor an external identifier
// names nothing to fetch, but it is a document type declaration all the same.
const char* const BareDocumentTypes[] = {
    "<!DOCTYPE r><r/>",
    "<?xml version='1.0'?>\n<!DOCTYPE r>\n<r/>",
    "<!DOCTYPE List><List><Item>1</Item></List>",
    "<!DOCTYPE List []><List><Item>1</Item></List>",
};

TEST_F(XercesSAX, RefusesABareDocumentTypeDeclaration) {
  for (const char* doc : BareDocumentTypes) {
    SCOPED_TRACE(doc);
    const std::string error = ErrorOf(doc);
    // ErrorOf gives "" for an accepted document, so this check also fails if the declaration is
    // let through.
    EXPECT_EQ(error.rfind("XML parsing error: ", 0), 0u) << error;
    EXPECT_NE(error.find(" Line "), std::string::npos) << error;
  }
}

TEST_F(XercesSAX, IgnoresSchemaLocationHints) {
  Listener listener;
  const std::string rejecting = scratch_ / "rejecting.xsd";
  // The content is deliberately not a schema, so that reading it could not pass for a successful
  // load.
  testsupport::WriteFileBytes(rejecting, "this is not a schema");
  const std::string docs[] = {
      "<r xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xsi:noNamespaceSchemaLocation='" +
          listener.URL("/s.xsd") + "'/>",
      "<r xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xsi:noNamespaceSchemaLocation='file://" + rejecting +
          "'/>",
      "<q:r xmlns:q='urn:q' xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xsi:schemaLocation='urn:q " +
          listener.URL("/q.xsd") + "'/>",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    // The hint is an ordinary attribute; the schema it names is not read.
    EXPECT_EQ(Parse(doc).rfind("S(r|", 0), 0u);
  }
  EXPECT_FALSE(listener.Connected());
}

// Adds a schema in which List is the only global element and holds one or more unsigned integers
// as Item.
class XercesSchema : public XercesSAX {
 protected:
  void SetUp() override {
    schemaPath_ = scratch_ / "list.xsd";
    testsupport::WriteFileBytes(schemaPath_, R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="List">
    <xs:complexType><xs:sequence>
      <xs:element name="Item" type="xs:unsignedInt" maxOccurs="unbounded"/>
    </xs:sequence></xs:complexType>
  </xs:element>
</xs:schema>)");
    // The path exists only once the scratch directory does, so the location is assigned here and
    // handed to the parser by address later.
    schema_ = FileLocation(MakeRef(schemaPath_));
  }
  std::string schemaPath_;
  FileLocation schema_;
};

TEST_F(XercesSchema, ValidatesOnlyWhenAskedTo) {
  EXPECT_EQ(Parse("<List><Item>1</Item><Item>2</Item></List>", &schema_), "S(List)S(Item)C(1)ES(Item)C(2)EE");
  // Well-formed, but x is not an unsigned integer, so only validation can object.
  const std::string invalid = "<List><Item>x</Item></List>";
  const std::string error = ErrorOf(invalid, &schema_);
  EXPECT_EQ(error.rfind("XML parsing error: ", 0), 0u) << error;
  EXPECT_NE(error.find(" Line 1, Character "), std::string::npos) << error;
  // The schema declares no Other, so an unknown root is an error and not simply left unvalidated.
  EXPECT_EQ(ErrorOf("<Other/>", &schema_).rfind("XML parsing error: ", 0), 0u);
  // Without a schema the same document is fine.
  EXPECT_EQ(Parse(invalid), "S(List)S(Item)C(x)EE");
}

TEST_F(XercesSchema, RefusesABareDocumentTypeDeclaration) {
  // The two List documents satisfy the schema, so for them the type declaration is the only reason
  // for refusal; r is not declared in it at all.
  for (const char* doc : BareDocumentTypes) {
    SCOPED_TRACE(doc);
    const std::string error = ErrorOf(doc, &schema_);
    EXPECT_EQ(error.rfind("XML parsing error: ", 0), 0u) << error;
  }
}

TEST_F(XercesSchema, SchemaHintsCannotReplaceTheGivenSchema) {
  Listener listener;
  // The item is invalid under the given schema. An error together with no connection shows that
  // this schema stayed in force and the hinted one was not fetched.
  const std::string doc = "<List xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
                          "xsi:noNamespaceSchemaLocation='" + listener.URL("/other.xsd") + "'><Item>x</Item></List>";
  EXPECT_EQ(ErrorOf(doc, &schema_).rfind("XML parsing error: ", 0), 0u);
  EXPECT_FALSE(listener.Connected());
}

TEST_F(XercesSchema, SchemaIncludesResolveThroughTheEntitySource) {
  const std::string mainPath = scratch_ / "main.xsd";
  testsupport::WriteFileBytes(mainPath, R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:include schemaLocation="part.xsd"/>
  <xs:element name="Root" type="PartType"/>
</xs:schema>)");
  // The source returns the same content whatever it is asked for, so the recorded call has to show
  // which name was requested.
  RecordingEntities entities;
  entities.content = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:simpleType name="PartType"><xs:restriction base="xs:string"><xs:enumeration value="ok"/></xs:restriction></xs:simpleType>
</xs:schema>)";
  const FileLocation main(MakeRef(mainPath));
  EXPECT_EQ(Parse("<Root>ok</Root>", &main, &entities), "S(Root)C(ok)E");
  // Exactly one call: the included part goes through the source, while the main schema is read
  // from its own location.
  ASSERT_EQ(entities.calls.size(), 1u);
  EXPECT_NE(entities.calls[0].find("part.xsd"), std::string::npos);
  // "no" is ruled out only by the enumeration in the included part, so this error proves that the
  // part was really used.
  EXPECT_EQ(ErrorOf("<Root>no</Root>", &main, &entities).rfind("XML parsing error: ", 0), 0u);
}

TEST_F(XercesSAX, MissingSchemaFileFailsConstruction) {
  const FileLocation missing(MakeRef(scratch_ / "missing.xsd"));
  EventLog log;
  // The schema is read in the constructor, so a missing file shows up before any document is
  // parsed. The type of the exception is left open.
  EXPECT_ANY_THROW(XercesSAXParser(log, &missing, nullptr));
}

}  // namespace

}  // namespace xerces_sax_test
