/*
 * Drives HTTPResponseWriter through its call order, Status, Header, EndOfHeaders, the body
 * receiver and then End, and compares the exact bytes that reach a sink. The static WriteAll
 * covers the same path in one call. Further cases check when a response counts as complete, how
 * KeepsConnectionOpen uses that, and how HTTPResponseMaker records a response with or without a
 * writer behind it. Each writer here serves one response.
 */
#include "http/server/HTTPResponseWriter.h"

#include <gtest/gtest.h>

#include <string>

#include "http/server/HTTPRequest.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseMaker.h"

namespace {

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
// For string literals; the caller supplies the length, since a bare pointer carries none.
const std::uint8_t* Bytes(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

// Counts Begin and End so the tests see the writer begins and ends its
// output exactly once per response.
class RecordingSink : public DataReceiver {
 public:
  void Begin() override { ++begins; }
  void ReceiveRange(const std::uint8_t* b, const std::uint8_t* e) override {
    bytes.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
  }
  void End() override { ++ends; }
  std::string bytes;
  int begins = 0;
  int ends = 0;
};

// Fails every write once armed, like a socket whose peer went away.
class FailingSink : public DataReceiver {
 public:
  // Until armed it drops the bytes without error, so a test can let the head through and make only
  // the body fail.
  void ReceiveRange(const std::uint8_t*, const std::uint8_t*) override {
    if (armed) throw std::runtime_error("peer gone");
  }
  bool armed = false;
};

TEST(HTTPResponseWriter, WriteAllAddsTheLengthAndWritesExactBytes) {
  RecordingSink sink;
  HTTPResponseWriter writer;
  writer.SetOutput(sink);
  HTTPResponseWriter::WriteAll(writer, 200, MakeRef("OK"), HTTPHeaderMap(), MakeRef("abc"));
  EXPECT_EQ(sink.bytes, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(writer.IsStarted());
  EXPECT_TRUE(writer.IsComplete());
  EXPECT_EQ(sink.begins, 1);
  EXPECT_EQ(sink.ends, 1);
  // The writer lets go of its output when the response ends, so a second response needs a new
  // SetOutput and a bare Status throws. IsStarted and IsComplete still answer afterwards, which
  // KeepsConnectionOpen depends on.
  EXPECT_FALSE(writer.HasOutput());
  EXPECT_THROW(writer.Status(200, MakeRef("OK")), HTTPWriterOutputCannotBeNull);
}

TEST(HTTPResponseWriter, CallerLengthIsKeptAndNoSecondLengthIsWritten) {
  RecordingSink sink;
  HTTPResponseWriter writer;
  writer.SetOutput(sink);
  HTTPHeaderMap headers;
  // Lower case on purpose: the writer must recognise the length whatever its case, or it would add
  // a second one, and must send the name as it was spelled.
  headers.Add(MakeRef("content-length"), MakeRef("3"));
  HTTPResponseWriter::WriteAll(writer, 404, MakeRef("Not Found"), headers, MakeRef("abc"));
  EXPECT_EQ(sink.bytes, "HTTP/1.1 404 Not Found\r\ncontent-length: 3\r\n\r\nabc");
  EXPECT_TRUE(writer.IsComplete());
}

TEST(HTTPResponseWriter, BodyWithoutLengthIsChunked) {
  RecordingSink sink;
  HTTPResponseWriter writer;
  writer.SetOutput(sink);
  writer.Status(200, MakeRef("OK"));
  writer.Header(MakeRef("X-A"), MakeRef("1"));
  writer.Header(MakeRef("X-A"), MakeRef("2"));
  DataReceiver& body = writer.EndOfHeaders();
  const std::string ten = "0123456789";
  body.ReceiveAll(Bytes(ten), Bytes(ten) + ten.size());
  // Ends the chunked body: without the closing "0\r\n\r\n" the client could not tell a finished
  // body from one cut short. The chunk size before it is hexadecimal, so ten bytes are announced
  // as "a".
  writer.End();
  EXPECT_EQ(sink.bytes,
            "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
            "a\r\n0123456789\r\n0\r\n\r\n");
  EXPECT_TRUE(writer.IsComplete());
}

TEST(HTTPResponseWriter, SmallPiecesAreGatheredAndALargeRangeIsNeverSplit) {
  RecordingSink sink;
  HTTPResponseWriter writer;
  writer.SetOutput(sink);
  writer.Status(200, MakeRef("OK"));
  DataReceiver& body = writer.EndOfHeaders();
  // Taken after EndOfHeaders, when the head has already reached the sink, so whatever follows it
  // is body framing.
  const std::string head = sink.bytes;
  const std::string piece(100, 'p');
  body.Begin();
  for (int i = 0; i < 10; ++i) body.ReceiveRange(Bytes(piece), Bytes(piece) + piece.size());
  EXPECT_EQ(sink.bytes, head) << "ten pieces of 100 bytes stay in the 1024-byte buffer";
  // The eleventh piece would bring the buffer to 1100 bytes, past 1024, so everything gathered
  // goes out together with it as one chunk; 1100 is 44c in hexadecimal.
  body.ReceiveRange(Bytes(piece), Bytes(piece) + piece.size());
  EXPECT_EQ(sink.bytes, head + "44c\r\n" + std::string(1100, 'p') + "\r\n");
  const std::string large(5000, 'L');
  body.ReceiveRange(Bytes(piece), Bytes(piece) + 10);
  // The 10 waiting bytes must leave ahead of the large range to keep the order. They share its
  // chunk: 10 + 5000 = 5010, or 1392 in hexadecimal.
  body.ReceiveRange(Bytes(large), Bytes(large) + large.size());
  body.End();
  writer.End();
  EXPECT_EQ(sink.bytes, head + "44c\r\n" + std::string(1100, 'p') + "\r\n" + "1392\r\n" + std::string(10, 'p') +
                            large + "\r\n0\r\n\r\n");
}

TEST(HTTPResponseWriter, CountedResponseIsCompleteOnlyWithTheAnnouncedBytes) {
  struct Case {
    std::string length;
    std::string body;
    bool complete;
  } cases[] = {{"5", "abcd", false}, {"5", "abcde", true}, {"5", "abcdef", true}, {"x5", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length + " / " + c.body);
    RecordingSink sink;
    HTTPResponseWriter writer;
    writer.SetOutput(sink);
    writer.Status(200, MakeRef("OK"));
    writer.Header(MakeRef("Content-Length"), MakeRef(c.length));
    writer.EndOfHeaders().ReceiveAll(Bytes(c.body), Bytes(c.body) + c.body.size());
    writer.End();
    EXPECT_EQ(writer.IsComplete(), c.complete);
    EXPECT_EQ(sink.bytes.find("Transfer-Encoding"), std::string::npos) << "a length header switches chunking off";
  }
}

TEST(HTTPResponseWriter, FailingOutputLeavesTheResponseIncomplete) {
  FailingSink sink;
  HTTPResponseWriter writer;
  writer.SetOutput(sink);
  writer.Status(200, MakeRef("OK"));
  writer.Header(MakeRef("Content-Length"), MakeRef("3"));
  DataReceiver& body = writer.EndOfHeaders();
  // Armed only once the head is out, so the failure hits the body: the response has started but
  // can't become complete, and the exception reaches whoever writes the body.
  sink.armed = true;
  EXPECT_ANY_THROW(body.ReceiveAll(Bytes("abc"), Bytes("abc") + 3));
  EXPECT_TRUE(writer.IsStarted());
  EXPECT_FALSE(writer.IsComplete());
}

TEST(HTTPResponseWriter, KeepAliveDecision) {
  struct Case {
    const char* name;
    bool useKeepAlive;
    const char* connection;  // null: no header
    bool complete;
    bool keeps;
  } cases[] = {
      {"plain request", true, nullptr, true, true},
      {"close", true, "close", true, false},
      {"Close in other case", true, "CLOSE", true, false},
      {"only the whole first value counts", true, "keep-alive, close", true, true},
      {"keep-alive off", false, nullptr, true, false},
      {"short body", true, nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPHeaderMap request;
    // Without a Connection header the connection stays open. With one, the first value is compared
    // as a whole and without regard to case, so "CLOSE" closes but "keep-alive, close" does not.
    if (c.connection) request.Add(MakeRef("Connection"), MakeRef(c.connection));
    RecordingSink sink;
    HTTPResponseWriter writer;
    writer.SetOutput(sink);
    writer.Status(200, MakeRef("OK"));
    writer.Header(MakeRef("Content-Length"), MakeRef("2"));
    // The short case sends one of the two announced bytes; the client would still be waiting for
    // the other, so the connection can't be reused.
    writer.EndOfHeaders().ReceiveAll(Bytes("ab"), Bytes("ab") + (c.complete ? 2 : 1));
    writer.End();
    EXPECT_EQ(KeepsConnectionOpen(c.useKeepAlive, writer, request), c.keeps);
  }
  HTTPResponseWriter neverStarted;
  EXPECT_FALSE(KeepsConnectionOpen(true, neverStarted, HTTPHeaderMap()));
}

TEST(HTTPResponseMaker, RecordsWhatItRelaysByteForByte) {
  RecordingSink sink;
  HTTPResponseWriter writer;
  writer.SetOutput(sink);
  HTTPResponse record;
  HTTPResponseMaker maker;
  maker.SetTarget(writer, record);
  maker.Status(200, MakeRef("OK"));
  maker.Header(MakeRef("X-A"), MakeRef("1"));
  maker.Header(MakeRef("x-a"), MakeRef("2"));
  DataReceiver& body = maker.EndOfHeaders();
  body.Begin();
  body.ReceiveRange(Bytes("hel"), Bytes("hel") + 3);
  body.ReceiveRange(Bytes("lo"), Bytes("lo") + 2);
  body.End();
  maker.End();
  // The two ranges "hel" and "lo" leave as one chunk of five because the writer gathers small
  // pieces. The head keeps both spellings, X-A and x-a, while the record files the two values
  // under one name.
  EXPECT_EQ(sink.bytes, "HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(record.status, 200);
  EXPECT_EQ(AsStringView(record.body.Ref()), "hello");
  const auto* values = record.headers.Find(MakeRef("X-A"));
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ(AsStringView((*values)[1].Ref()), "2");
}

TEST(HTTPResponseMaker, BodyIsTheReasonPhraseUntilTheEnd) {
  HTTPResponse record;
  HTTPResponseMaker maker;
  // No writer is involved here: the maker fills only the record. Its body is a placeholder until
  // End, so code that reads the record earlier sees the reason phrase instead of a body.
  maker.SetTargetDefaultReceiver(record);
  maker.Status(204, MakeRef("No Content"));
  maker.EndOfHeaders();
  EXPECT_EQ(AsStringView(record.body.Ref()), "No Content") << "a producer that stops after the head";
  maker.End();
  EXPECT_EQ(AsStringView(record.body.Ref()), "") << "an ended empty body is empty, not the reason";
}

}  // namespace
