/*
 * Checks how an HTTP request head is parsed when its bytes arrive in arbitrary pieces, and when a
 * connection gives up on it. Most tests go through the fixture's Parse, which feeds a text to a
 * fresh ReadingHTTPConnection and reduces the result, or the exception thrown, to an Outcome that
 * can be compared. The table test first holds a whole parse against the expected values, then uses
 * that parse as the yardstick for cut-up ones. The later tests drive the connection directly,
 * because they depend on the times handed to it, on seeded bytes or on a real socket pair.
 */
#include "http/server/ReadingHTTPConnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "platform/net/HTTPServerConfiguration.h"

namespace reading_http_connection_test {

namespace {

// What one parse came to, in a form two parses can be compared by.
struct Outcome {
  std::string state;  // "complete", "incomplete", "refused 400", "limit", ...
  // Stays -1 unless the parse completed, so an unfinished or refused request cannot pass for one
  // with method 0.
  int method = -1;
  std::string url{};
  // The key is the lower-case name, a bar and the spelling the parser kept, so that both are
  // compared. Accept, accept and ACCEPT together give the one key "accept|Accept" with three
  // values.
  std::map<std::string, std::vector<std::string>> headers{};  // by lower-case name
  std::string body{};                                        // the body window

  // Compares all five fields. Parse therefore leaves everything but the state at its default when
  // a request did not complete.
  bool operator==(const Outcome&) const = default;
};

// Lets a failed comparison print both outcomes readably. Values stand in brackets, so an empty
// value or a kept blank can be seen.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << o.state << " method " << o.method << " url '" << o.url << "' body '" << o.body << "' headers";
  for (const auto& [name, values] : o.headers) {
    os << " " << name << "=";
    for (const auto& v : values) os << "[" << v << "]";
  }
  return os;
}

// The lambda takes an unsigned char because tolower is undefined for negative values, which a
// plain char above 0x7F may have.
std::string Lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

// The pointer is good only while the string lives unchanged, so callers pass named strings and not
// temporaries.
const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

class ReadingHTTPConnectionTest : public ::testing::Test {
 protected:
  // The header limit is set by a free function and not through the configuration, so it would
  // outlast the test that lowered it. Raising it to the 32-bit maximum here keeps a 4096-byte
  // limit out of the tests that follow.
  ~ReadingHTTPConnectionTest() override { SetHTTPHeaderSizeLimit(0xFFFFFFFFu); }

  // Feeds the request in the given pieces, as separate socket reads.
  Outcome Parse(const std::string& request, const std::vector<std::size_t>& cuts = {}) {
    // The default socket is a placeholder: bytes come in through Feed, and all times are 0, so no
    // time-out plays a part.
    ReadingHTTPConnection reading(Socket(), configuration_, 0);
    Outcome o;
    try {
      std::size_t at = 0;
      std::vector<std::size_t> ends = cuts;
      // The end of the request is the last cut, so callers list just the inner ones. With no cuts
      // the whole text goes in as one piece.
      ends.push_back(request.size());
      for (std::size_t end : ends) {
        // A cut before the current position is skipped, as it would give a reversed range. One
        // equal to it passes and feeds an empty piece, which happens for a cut at 0 or at the full
        // size.
        if (end < at) continue;
        // The number of bytes taken is ignored and the position moves on regardless. Bytes offered
        // after the head has ended therefore don't show up in the outcome.
        reading.Feed(Bytes(request) + at, Bytes(request) + end, 0);
        at = end;
      }
      o.state = reading.IsComplete() ? "complete" : "incomplete";
    } catch (const HTTPRequestError& e) {
      // The status becomes part of the state, so that a 400 and a 501 compare as different
      // outcomes.
      o.state = "refused " + std::to_string(e.Status());
      EXPECT_TRUE(reading.IsDone()) << "a refusal leaves the parser done";
      return o;
    } catch (const ExceptionPL& e) {
      // Exceeding the header limit is told apart by its message, as this exception carries no
      // status here. Any other exception becomes "other", which no test expects, so it shows up as
      // a failure.
      o.state = std::string(AsStringView(e.Message())) == HTTPHeaderLimitMessage ? "limit" : "other";
      EXPECT_TRUE(reading.IsDone());
      return o;
    }
    if (!reading.IsComplete()) return o;
    const HTTPRequestParameters& r = *reading.Request();
    o.method = static_cast<int>(r.method);
    o.url = std::string(AsStringView(r.url.Ref()));
    for (const auto& [name, values] : r.headers) {
      // The values of one name are gathered in the order the parser holds them, since the order of
      // repeated headers is part of what is compared.
      auto& list = o.headers[Lower(AsStringView(name.Ref())) + "|" + std::string(AsStringView(name.Ref()))];
      for (const auto& v : values) list.emplace_back(AsStringView(v.Ref()));
    }
    const ByteRange window = r.BodyWindow();
    // The bytes are copied out because the connection holding the request is destroyed when this
    // function returns.
    o.body.assign(reinterpret_cast<const char*>(window.begin), window.Length());
    return o;
  }

  // Tests change this before calling Parse. Since Parse builds a new connection, the change holds
  // from the next call on.
  HTTPServerConfiguration configuration_;
};

// One row of the table. Rows that don't complete give just a name, a request and a state, and the
// defaults below match what Parse returns for them.
struct Case {
  const char* name;
  std::string request;
  std::string state;
  int method = -1;
  std::string url{};
  std::map<std::string, std::vector<std::string>> headers{};
  std::string body{};
};

// Method numbers as the rows fix them: 0 GET, 1 POST, 2 PUT, 3 DELETE, 5 CONNECT. The expected
// body is everything after the head in the same read, whatever Content-Length says, so a pipelined
// second request appears there too.
std::vector<Case> Cases() {
  // The target is the text between the first two spaces, which makes it empty for "GET  /a". Lines
  // may end in CR LF, a lone LF or a lone CR, and the rows mix these on purpose. A Content-Length
  // must be one plain number: "+3", "3, 3", an empty value and a repeated equal header are all
  // refused.
  return {
      {"simple get", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "complete", 0, "/a", {{"host|Host", {"x"}}}, ""},
      {"post with body bytes", "POST /p?q=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "complete", 1, "/p?q=1",
       {{"content-length|Content-Length", {"5"}}}, "hello"},
      {"put delete connect", "PUT /u X\r\nA: 1\r\n\r\n", "complete", 2, "/u", {{"a|A", {"1"}}}, ""},
      {"delete", "DELETE /d HTTP/1.0\nA:1\n\r\n", "complete", 3, "/d", {{"a|A", {"1"}}}, ""},
      {"connect", "CONNECT h:443 HTTP/1.1\rA: b\r\r\n", "complete", 5, "h:443", {{"a|A", {"b"}}}, ""},
      {"version never examined", "GET /a whatever you like\r\nA: 1\r\n\r\n", "complete", 0, "/a",
       {{"a|A", {"1"}}}, ""},
      {"empty target between two spaces", "GET  /a\r\nA: 1\r\n\r\n", "complete", 0, "", {{"a|A", {"1"}}}, ""},
      {"continuation keeps its blank", "GET / H\r\nX-A: 1\r\n 2\r\n\r\n", "complete", 0, "/",
       {{"x-a|X-A", {"1 2"}}}, ""},
      {"tab continuation", "GET / H\r\nX-A: 1\r\n\t2\r\n\r\n", "complete", 0, "/", {{"x-a|X-A", {"1\t2"}}}, ""},
      {"space before colon is part of the name", "GET / H\r\nHost : x\r\n\r\n", "complete", 0, "/",
       {{"host |Host ", {"x"}}}, ""},
      {"values trimmed, high bytes kept", "GET / H\r\nA: \t v \xA0\t \r\n\r\n", "complete", 0, "/",
       {{"a|A", {"v \xA0"}}}, ""},
      {"repeated names join in order", "GET / H\r\nAccept: a\r\naccept: b\r\nACCEPT: c\r\n\r\n", "complete", 0,
       "/", {{"accept|Accept", {"a", "b", "c"}}}, ""},
      {"empty value", "GET / H\r\nA:\r\n\r\n", "complete", 0, "/", {{"a|A", {""}}}, ""},
      {"pipelined request stays in the window", "GET /1 H\r\nA: 1\r\n\r\nGET /2 H\r\n", "complete", 0, "/1",
       {{"a|A", {"1"}}}, "GET /2 H\r\n"},
      {"lower-case method", "get /a HTTP/1.1\r\nA: 1\r\n\r\n", "refused 501"},
      {"HEAD is not served", "HEAD /a HTTP/1.1\r\nA: 1\r\n\r\n", "refused 501"},
      {"OPTIONS is not served", "OPTIONS * HTTP/1.1\r\n", "refused 501"},
      {"no space", "GET\r\n", "refused 400"},
      {"no second space", "GET /a\r\nA: 1\r\n\r\n", "refused 400"},
      {"no header line at all", "GET /a HTTP/1.1\r\n\r\n", "refused 400"},
      {"empty line first", "\r\nGET /a HTTP/1.1\r\n", "refused 400"},
      {"header without colon", "GET / H\r\nNoColon\r\n\r\n", "refused 400"},
      {"header starting with colon", "GET / H\r\n: x\r\n\r\n", "refused 400"},
      {"bad header refused when the next line comes", "GET / H\r\nA: 1\r\nbad\r\nB: 2\r\n", "refused 400"},
      {"any transfer coding", "POST /p H\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "refused 501"},
      {"transfer coding beside a length", "POST /p H\r\nContent-Length: 3\r\nTransfer-Encoding: identity\r\n\r\nabc",
       "refused 501"},
      {"repeated Content-Length", "POST /p H\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc", "refused 400"},
      {"listed Content-Length", "POST /p H\r\nContent-Length: 3, 3\r\n\r\nabc", "refused 400"},
      {"signed Content-Length", "POST /p H\r\nContent-Length: +3\r\n\r\nabc", "refused 400"},
      {"empty Content-Length", "POST /p H\r\nContent-Length:\r\n\r\n", "refused 400"},
      {"Content-Length past 64 bits", "POST /p H\r\nContent-Length: 99999999999999999999\r\n\r\n", "refused 400"},
      {"zero Content-Length", "GET /a H\r\nContent-Length: 0\r\n\r\n", "complete", 0, "/a",
       {{"content-length|Content-Length", {"0"}}}, ""},
      {"unfinished head", "GET /a HTTP/1.1\r\nA: 1\r\n", "incomplete"},
      {"LF LF waits for one more byte", "GET /a H\nA: 1\n\n", "incomplete"},
      {"LF LF then a byte", "GET /a H\nA: 1\n\nx", "complete", 0, "/a", {{"a|A", {"1"}}}, "x"},
  };
}

// A request of n bytes is parsed n + 1 times in two pieces and once byte by byte, besides the
// whole parse. This puts a read boundary inside every line end, name and value, where a parser
// that keeps too little state between reads would give a different result.
TEST_F(ReadingHTTPConnectionTest, TableOfRequestsParsesAsExpectedAtEveryCutPosition) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Outcome expected{c.state, c.method, c.url, c.headers, c.body};
    // Parse fills in nothing but the state for such a request, so the expectation is cut down to
    // the state as well.
    if (c.state != "complete") expected = Outcome{c.state};
    const Outcome whole = Parse(c.request);
    ASSERT_EQ(whole, expected);
    for (std::size_t cut = 0; cut <= c.request.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      Outcome piecewise = Parse(c.request, {cut});
      // The body window is what arrived in the read that completed the head;
      // a cut inside it leaves the rest in the socket.
      const std::size_t bodyStart = c.request.size() - c.body.size();
      if (whole.state == "complete" && piecewise.body != whole.body) {
        EXPECT_GE(cut, bodyStart);
        // In "post with body bytes" the request has 48 bytes and the body 5, so the body starts at
        // 43. A cut at 45 completes the head in the first read together with two body bytes, and
        // the window must hold "he".
        EXPECT_EQ(piecewise.body, c.body.substr(0, cut - bodyStart));
        // The difference has been checked above, so the body is evened out and the comparison
        // below covers the remaining fields.
        piecewise.body = whole.body;
      }
      ASSERT_EQ(piecewise, whole);
    }
    std::vector<std::size_t> everyByte;
    // Starts at 1 and stops before the size, because Parse adds the final end itself. Each piece
    // is then exactly one byte.
    for (std::size_t i = 1; i < c.request.size(); ++i) everyByte.push_back(i);
    Outcome bytewise = Parse(c.request, everyByte);
    if (whole.state == "complete" && !c.body.empty()) {
      // The read that completes the head holds at most one body byte (the
      // byte after a lone LF that shows the LF ended the head).
      EXPECT_LE(bytewise.body.size(), 1u);
      EXPECT_EQ(bytewise.body, c.body.substr(0, bytewise.body.size()));
      bytewise.body = whole.body;
    }
    EXPECT_EQ(bytewise, whole);
  }
}

TEST_F(ReadingHTTPConnectionTest, RequestLineLimitHoldsExactlyAtItsBoundary) {
  configuration_.MaxRequestLineLength = 32768;
  const auto requestWithLineOf = [](std::size_t length) {
    // "GET /" and " H" take 7 characters, and the rest is filled with 'a'. The length must be at
    // least 7, or the unsigned subtraction wraps.
    std::string line = "GET /" + std::string(length - 7, 'a') + " H";
    EXPECT_EQ(line.size(), length);
    return line + "\r\nA: 1\r\n\r\n";
  };
  // The line end is not counted: 32768 characters followed by CR LF still pass.
  EXPECT_EQ(Parse(requestWithLineOf(32768)).state, "complete");
  EXPECT_EQ(Parse(requestWithLineOf(32769)).state, "refused 414");
  // The limit must also hold for a line gathered over several reads. Here the third piece is the
  // single byte that takes the line from 32768 to 32769.
  EXPECT_EQ(Parse(requestWithLineOf(32769), {100, 32768, 32769}).state, "refused 414");

  // Header and continuation lines are physical lines under the same limit.
  const std::string header = "X: " + std::string(32768 - 3, 'h');
  EXPECT_EQ(Parse("GET / H\r\n" + header + "\r\n\r\n").state, "complete");
  EXPECT_EQ(Parse("GET / H\r\n" + header + "h\r\n\r\n").state, "refused 414");
  // The blank that starts a continuation counts as well: with 32768 letters the line has 32769
  // characters. The short first line of the same header does not matter.
  EXPECT_EQ(Parse("GET / H\r\nX: 1\r\n " + std::string(32768, 'c') + "\r\n\r\n").state, "refused 414");

  configuration_.MaxRequestLineLength = 16;
  // This line has exactly 16 characters, and the next one has 17.
  EXPECT_EQ(Parse("GET /012345678 H\r\nA: 1\r\n\r\n").state, "complete");
  EXPECT_EQ(Parse("GET /0123456789 H\r\nA: 1\r\n\r\n").state, "refused 414");
}

TEST_F(ReadingHTTPConnectionTest, HeaderSizeLimitEndsTheRequestWithoutAnAnswer) {
  SetHTTPHeaderSizeLimit(4096);
  std::string request = "GET / H\r\n";
  // No single line is long, but the names and values alone add up to 10 * 103 + 30 * 104 = 4150
  // bytes, which is past 4096.
  for (int i = 0; i < 40; ++i) request += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  request += "\r\n";
  EXPECT_EQ(Parse(request).state, "limit");
  // One header whose folded continuations grow past the limit.
  std::string folded = "GET / H\r\nX: 1\r\n";
  // 60 lines of 101 characters make 6060 bytes under a single name, so the limit has to count
  // continuations and not just new headers.
  for (int i = 0; i < 60; ++i) folded += " " + std::string(100, 'c') + "\r\n";
  EXPECT_EQ(Parse(folded + "\r\n").state, "limit");
  // A small request still completes under the same limit, so what the earlier requests used up is
  // not carried over.
  EXPECT_EQ(Parse("GET / H\r\nA: 1\r\n\r\n").state, "complete");
}

TEST_F(ReadingHTTPConnectionTest, SeededBytesAreParsedBeforeTheSocketIsRead) {
  const std::string left = "GET /next H\r\nA: 1\r\n\r\nrest";
  // Stands for a connection that already holds bytes read past an earlier request. They wait in
  // the connection until ParseUnparsedBytes is called.
  ReadingHTTPConnection reading(Socket(), configuration_, 5, Bytes(left), Bytes(left) + left.size());
  ASSERT_TRUE(reading.HasUnparsedBytes());
  reading.ParseUnparsedBytes();
  EXPECT_FALSE(reading.HasUnparsedBytes());
  ASSERT_TRUE(reading.IsComplete());
  EXPECT_EQ(AsStringView(reading.Request()->url.Ref()), "/next");
  const ByteRange window = reading.Request()->BodyWindow();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(window.begin), window.Length()), "rest");
  // The start time is the one given to the constructor.
  EXPECT_EQ(reading.RequestStartTime(), 5);
}

TEST_F(ReadingHTTPConnectionTest, IdleConnectionTimesOutOnlyAfterTheReadTimeOut) {
  configuration_.ReadTimeOut = 60000000;
  configuration_.RequestHeadTimeOut = 120000000;  // the head's own deadline is not what this looks at
  ReadingHTTPConnection reading(Socket(), configuration_, 1000);
  const std::string part = "GET / H\r\n";
  reading.Feed(Bytes(part), Bytes(part) + part.size(), 2000);
  // The idle time counts from the last Feed at 2000. Counted from the construction at 1000 it
  // would be 60001000 here, and the connection would already be done.
  reading.CheckReadTimeOut(2000 + 60000000);
  EXPECT_FALSE(reading.IsDone()) << "exactly the time-out is not yet past it";
  reading.CheckReadTimeOut(2000 + 60000001);
  EXPECT_TRUE(reading.IsDone());
  EXPECT_FALSE(reading.IsComplete());
  const std::string rest = "A: 1\r\n\r\n";
  EXPECT_EQ(reading.Feed(Bytes(rest), Bytes(rest) + rest.size(), 3000), 0u) << "a done parser takes nothing";
}

// A head must be complete within RequestHeadTimeOut, however steadily its
// bytes arrive. On a new connection the time counts from the accept: a TLS
// handshake gives the parser no byte until it is done, so a handshake sent a
// byte now and then would otherwise never start the clock. On a kept-alive
// connection, waiting for the next request is not the head's time: it counts
// from the head's first byte.
TEST_F(ReadingHTTPConnectionTest, AHeadMustEndWithinItsDeadlineHoweverSteadilyBytesArrive) {
  // Times are in microseconds. This time-out of 60 s is far above the 5 s gaps below, so what ends
  // the connection can only be the head's deadline.
  configuration_.ReadTimeOut = 60000000;
  configuration_.RequestHeadTimeOut = 30000000;
  // The closing empty line is missing, so the head cannot complete however much of it is sent. Its
  // 15 bytes are enough for the loop below, which sends 5 in the first case and 7 in the second.
  const std::string head = "GET / H\r\nA: 1\r\n";
  const struct {
    const char* name;
    bool keptAlive;
    std::int64_t firstByte;  // after the connection's start
    // The 30 s are added to 0 for the new connection and to the first byte's 50 s for the
    // kept-alive one, which gives 80 s.
    std::int64_t deadline;   // after the connection's start
  } cases[] = {
      {"a new connection: from its accept", false, 10000000, 30000000},
      {"a kept-alive connection: from the head's first byte", true, 50000000, 80000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t start = 1000;
    ReadingHTTPConnection reading(Socket(), configuration_, start);
    if (c.keptAlive) reading.MarkKeptAlive();
    // Bytes (of a handshake, say) that give the parser nothing, each well
    // within the read time-out.
    for (std::int64_t at = 5000000; at < c.firstByte; at += 5000000) {
      // An empty range stands for socket activity that yields no request bytes.
      reading.Feed(Bytes(head), Bytes(head), start + at);
      reading.CheckReadTimeOut(start + at);
      ASSERT_FALSE(reading.IsDone()) << at;
    }
    // Then one byte of the head every 5 seconds.
    for (std::size_t i = 0; start + c.firstByte + static_cast<std::int64_t>(i) * 5000000 <= start + c.deadline; ++i) {
      const std::int64_t now = start + c.firstByte + static_cast<std::int64_t>(i) * 5000000;
      reading.Feed(Bytes(head) + i, Bytes(head) + i + 1, now);
      reading.CheckReadTimeOut(now);
      ASSERT_FALSE(reading.IsDone()) << "byte " << i;
    }
    // The last byte came exactly at the deadline, which still passes. One microsecond later the
    // connection must be done, although it was active a moment ago.
    reading.CheckReadTimeOut(start + c.deadline + 1);
    EXPECT_TRUE(reading.IsDone());
    EXPECT_FALSE(reading.IsComplete());
  }
}

TEST_F(ReadingHTTPConnectionTest, ReadsARealConnectionAndReportsThePeersClose) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int server = fds[0];
  const int client = fds[1];
  // The socket takes over this end and is moved into the connection below. The test itself closes
  // just the client's end.
  Socket socket(server, nullptr, IPAddress(MakeRef("127.0.0.1")), false);
  ReadingHTTPConnection reading(std::move(socket), configuration_, 0);

  // The text breaks off inside a header name, so the second read has to continue the name from the
  // first.
  const std::string first = "POST /up H\r\nContent-Le";
  ASSERT_EQ(::write(client, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(WaitForReadable(reading.Request()->socket.Descriptor(), 10000000));
  reading.ReadFromSocket(1);
  EXPECT_FALSE(reading.IsDone());
  const std::string second = "ngth: 3\r\n\r\nabc";
  ASSERT_EQ(::write(client, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ASSERT_TRUE(WaitForReadable(reading.Request()->socket.Descriptor(), 10000000));
  reading.ReadFromSocket(2);
  ASSERT_TRUE(reading.IsComplete());
  // Found by its lower-case name although it was sent as Content-Length in two parts.
  EXPECT_EQ(reading.Request()->headers.GetNumber(MakeRef("content-length")), 3u);
  EXPECT_EQ(reading.Request()->BodyWindow().Length(), 3u);
  EXPECT_EQ(reading.LastActivityTime(), 2);

  // A second request on the same connection, then the client goes away.
  ReadingHTTPConnection next(std::move(reading.Request()->socket), configuration_, 3);
  ::close(client);
  // The closed peer makes the descriptor readable, with the end of the stream to read and no
  // bytes. ReadFromSocket reports that by throwing, and the connection must be done but not
  // complete afterwards.
  ASSERT_TRUE(WaitForReadable(next.Request()->socket.Descriptor(), 10000000));
  EXPECT_ANY_THROW(next.ReadFromSocket(4));
  EXPECT_TRUE(next.IsDone());
  EXPECT_FALSE(next.IsComplete());
}

}  // namespace

}  // namespace reading_http_connection_test
