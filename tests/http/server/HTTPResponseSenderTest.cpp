// The pieces of the response sender: Range parsing, the client's throttle
// wishes, shares of the server-wide rate, the extra head lines, the two
// response readers and the pacing of a write job.
#include "http/server/HTTPResponseSender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "foundation/system/Clock.h"
#include "foundation/numbers/Numerals.h"
#include "http/server/AsyncResponseReaders.h"
#include "http/server/ContentTypeLookup.h"
#include "http/server/HTTPRequest.h"
#include "http/server/HTTPResponseJob.h"
#include "http/server/SocketPoller.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "support/TestSupport.h"

namespace {

// Pairs go in through Add, so a name given twice ends up with two values in the order given, as
// the X-A headers of the file reader tests rely on.
HTTPHeaderMap Headers(std::vector<std::pair<const char*, const char*>> pairs) {
  HTTPHeaderMap map;
  for (const auto& [n, v] : pairs) map.Add(MakeRef(n), MakeRef(v));
  return map;
}

// A Range header never fails a request: one range or a suffix is understood,
// anything else (lists, backwards bounds, signs) asks for the whole file, and
// a bound past 64 bits lies past the end of any file.
TEST(RangeHeaderTest, OneRangeOrASuffixIsUnderstoodAndEverythingElseAsksForTheWholeFile) {
  constexpr std::uint64_t End = FileByteRange::ToTheEnd;
  // For a suffix only its length is compared; first and last count only when suffix is false.
  struct Case {
    const char* value;
    std::uint64_t first, last;
    bool suffix;
    std::uint64_t suffixLength;
  };
  // Blanks and tabs around the numbers are skipped, so "bytes= 7 -\t9 " is 7 to 9. The unit is
  // matched with its case: "Bytes=0-5" asks for the whole file, although the header name itself is
  // found in any case. A number too big for 64 bits becomes End: as a last byte that means up to
  // the end, as a first byte a start behind the end of any file.
  const std::vector<Case> cases = {
      {"bytes=0-99", 0, 99, false, 0},
      {"bytes=500-", 500, End, false, 0},
      {"bytes= 7 -\t9 ", 7, 9, false, 0},
      {"bytes=5-5", 5, 5, false, 0},
      {"items=0-5", 0, End, false, 0},
      {"bytes=", 0, End, false, 0},
      {"bytes=5", 0, End, false, 0},
      {"Bytes=0-5", 0, End, false, 0},
      {"bytes", 0, End, false, 0},
      {"bytes=-100", 0, End, true, 100},
      {"bytes=-0", 0, End, true, 0},
      {"bytes=-99999999999999999999", 0, End, true, End},
      {"bytes=6-5", 0, End, false, 0},
      {"bytes=0-1,3-4", 0, End, false, 0},
      {"bytes=-5,0-1", 0, End, false, 0},
      {"bytes=+1-4", 0, End, false, 0},
      {"bytes=1-x", 0, End, false, 0},
      {"bytes=-", 0, End, false, 0},
      {"bytes=99999999999999999999-", End, End, false, 0},
      {"bytes=0-99999999999999999999", 0, End, false, 0},
      {"bytes=18446744073709551615-18446744073709551615", End, End, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    FileByteRange r;
    // The header is stored as "range" in lower case, so each case also depends on the lookup
    // ignoring case.
    ASSERT_NO_THROW(r = ParseRangeHeader(Headers({{"range", c.value}})));
    EXPECT_EQ(r.suffix, c.suffix);
    if (c.suffix) {
      EXPECT_EQ(r.suffixLength, c.suffixLength);
    } else {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
  // No Range header at all reads like one that is not understood: everything to the end.
  EXPECT_EQ(ParseRangeHeader(HTTPHeaderMap()).last, End);
}

TEST(RangeHeaderTest, ASuffixSelectsTheLastBytesOfTheFile) {
  const auto suffix = [](std::uint64_t n) {
    FileByteRange r;
    r.suffix = true;
    r.suffixLength = n;
    return r;
  };
  // 1000 - 100 = 900 is the first byte, and the last stays open. A suffix as long as the file or
  // longer must start at 0; 1000 - 5000 in unsigned numbers would wrap to a huge offset instead.
  EXPECT_EQ(suffix(100).ResolveFor(1000).first, 900u);
  EXPECT_EQ(suffix(100).ResolveFor(1000).last, FileByteRange::ToTheEnd);
  EXPECT_EQ(suffix(1000).ResolveFor(1000).first, 0u) << "the whole file";
  EXPECT_EQ(suffix(5000).ResolveFor(1000).first, 0u);
  // Zero bytes from the end select nothing, which differs from "whole file", so it has a question
  // of its own that callers must ask.
  EXPECT_TRUE(suffix(0).IsUnsatisfiable());
  EXPECT_FALSE(suffix(1).IsUnsatisfiable());
}

TEST(DownloadThrottleRequestTest, HeadersReadAsTheClientMeantThem) {
  const IPAddress client(MakeRef("10.0.0.5"));
  // Without any wish the rates are 0, the group is empty and dynamic throttling is off. These are
  // also the values that a wish which cannot be read falls back to, as the rate "abc" below shows.
  const DownloadThrottleRequest none = ReadDownloadThrottleRequest(HTTPHeaderMap(), client);
  EXPECT_EQ(none.bytesPerSecond, 0u);
  EXPECT_TRUE(none.group.IsEmpty());
  EXPECT_FALSE(none.dynamicEnabled);
  EXPECT_EQ(none.dynamicPercentage, 0);
  const DownloadThrottleRequest r = ReadDownloadThrottleRequest(
      Headers({{"X-VLT-Download-BytesPerSecond", "abc"},
               {"x-vlt-download-throttlegroup", "IPADDRESS"},
               {"x-vlt-dynamic-enabled", "1"},
               {"x-vlt-dynamic-maxbytespersecond", "9000"},
               {"x-vlt-dynamic-percentage", "250"}}),
      client);
  EXPECT_EQ(r.bytesPerSecond, 0u);
  // The group word ipaddress, in any case, is replaced by the client's address, so the downloads
  // of one address share a group without the client knowing its own address.
  EXPECT_EQ(AsStringView(r.group.Ref()), "10.0.0.5");
  EXPECT_TRUE(r.dynamicEnabled);
  EXPECT_EQ(r.dynamicMaxBytesPerSecond, 9000u);
  // 250 is cut to 100, the highest percentage.
  EXPECT_EQ(r.dynamicPercentage, 100);
}

// Each wish is found whatever the letter case of its name and whatever other
// headers come with it; names that only look alike are no wish.
TEST(DownloadThrottleRequestTest, EachWishIsReadInAnyLetterCase) {
  const IPAddress client(MakeRef("10.0.0.5"));
  struct Case {
    const char* name;
    const char* value;
    std::uint64_t bytesPerSecond, maxBytesPerSecond, minBytesPerSecond;
    bool dynamic;
    const char* group;
  };
  // Each row fills one field and expects the others to stay empty, so a value read into the wrong
  // field fails too. The last three rows have a longer prefix, nothing behind the prefix, and no
  // prefix.
  const Case cases[] = {
      {"X-VLT-DOWNLOAD-BYTESPERSECOND", "500", 500, 0, 0, false, ""},
      {"x-Vlt-Download-BytesPerSecond", "700", 700, 0, 0, false, ""},
      {"X-vlt-dynamic-MaxBytesPerSecond", "9000", 0, 9000, 0, false, ""},
      {"X-VLT-Dynamic-MinBytesPerSecond", "10", 0, 0, 10, false, ""},
      {"X-VLT-Dynamic-Enabled", "1", 0, 0, 0, true, ""},
      {"X-VLT-Download-ThrottleGroup", "team", 0, 0, 0, false, "team"},
      {"X-VLT-Download-ThrottleGroup", "IpAddress", 0, 0, 0, false, "10.0.0.5"},
      {"X-VLTX-Download-BytesPerSecond", "500", 0, 0, 0, false, ""},
      {"X-VLT", "500", 0, 0, 0, false, ""},
      {"Download-BytesPerSecond", "500", 0, 0, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DownloadThrottleRequest r = ReadDownloadThrottleRequest(
        Headers({{"Host", "relay"}, {c.name, c.value}, {"User-Agent", "agent"}, {"Accept", "*/*"}}), client);
    EXPECT_EQ(r.bytesPerSecond, c.bytesPerSecond);
    EXPECT_EQ(r.dynamicMaxBytesPerSecond, c.maxBytesPerSecond);
    EXPECT_EQ(r.dynamicMinBytesPerSecond, c.minBytesPerSecond);
    EXPECT_EQ(r.dynamicEnabled, c.dynamic);
    EXPECT_EQ(AsStringView(r.group.Ref()), c.group);
  }
}

TEST(ResponseHeadExtrasTest, DateAloneWithKeepAliveAndCutToTheBuffer) {
  std::string out;
  WriteResponseHeadExtras(out, 256, false, true, true);
  // rfind with position 0 can match at the start only, so this asks whether the text begins with
  // "Date: ".
  ASSERT_EQ(out.rfind("Date: ", 0), 0u);
  // The first line break is also the last two bytes, which means the Date line is the only line.
  EXPECT_EQ(out.find("\r\n"), out.size() - 2) << out;
  EXPECT_NE(out.find("+0000"), std::string::npos);
  out.clear();
  WriteResponseHeadExtras(out, 256, true, false, true);
  EXPECT_NE(out.find("\r\nConnection: close\r\nx-vlt-sendbackchannel: 1\r\n"), std::string::npos);
  out.clear();
  WriteResponseHeadExtras(out, 10, true, false, true);
  // The size given is a hard bound: the text stops after 10 bytes, inside the Date line and
  // without a line break.
  EXPECT_EQ(out.size(), 10u);
}

// Takes at most `limit` bytes per call.
class StringWriter : public AsyncDataWriter {
 public:
  explicit StringWriter(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  // Moving range.begin is how a writer tells what it took. Whatever remains in the range was not
  // written, and the reader has to offer it again; a limit smaller than the range therefore plays
  // a socket that is nearly full.
  void Write(ByteRange& range, bool) override {
    const std::size_t n = std::min<std::size_t>(limit_, range.Length());
    out.append(reinterpret_cast<const char*>(range.begin), n);
    range.begin += n;
  }
  std::string out;

 private:
  std::size_t limit_;
};

// Reads until the reader says it is at its end, at most `wanted` bytes asked for per call. The
// guard turns a reader that makes no progress into a failed comparison after 100000 calls instead
// of a test that hangs.
std::string Drain(AsyncDataReader& reader, StringWriter& writer, std::uint64_t wanted) {
  for (int guard = 0; !reader.AtEnd() && guard < 100000; ++guard) reader.Read(writer, wanted);
  return writer.out;
}

class FileReaderTest : public ::testing::Test {
 protected:
  // Writes the file anew before making the path object, so a test can call this repeatedly with
  // other contents. The modification time handed over is 0, not the file's real one, which is why
  // the expected heads say 1 January 1970.
  std::unique_ptr<AsyncHTTPFileReader> Reader(const std::string& bytes, std::uint64_t first, std::uint64_t last) {
    testsupport::WriteFileBytes(scratch_ / "f", bytes);
    auto path = std::make_unique<UnixPlatform::FileReadingPath>(FileLocation(MakeRef(scratch_ / "f")));
    return std::make_unique<AsyncHTTPFileReader>(std::move(path), first, last, 0,
                                                 Headers({{"X-A", "1"}, {"X-A", "2"}}), MakeRef("Date: d\r\n"));
  }
  testsupport::ScratchDirectory scratch_;
};

TEST_F(FileReaderTest, HeadAndBytesForWholeFilesAndRanges) {
  std::string hundred;
  // Byte i is the digit i % 10, so a body that starts one byte off is visible: the range 10 to 19
  // must read 0123456789.
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('0' + i % 10));
  struct Case {
    std::uint64_t first, last;
    const char* start;
    const char* range;
    std::string body;
  };
  // A range that covers every byte is answered with 200 and no Content-Range. Bounds are brought
  // into the file: 10 to 1000 becomes 10 to 99, and 500 to 600, wholly behind the end, becomes 99
  // to 99, the last byte, still as a 206.
  const std::vector<Case> cases = {
      {0, 99, "HTTP/1.1 200 OK\r\nDate: d\r\n", "", hundred},
      {10, 19, "HTTP/1.1 206 Partial Content\r\nDate: d\r\n", "Content-Range: bytes 10-19/100\r\n", hundred.substr(10, 10)},
      {10, 1000, "HTTP/1.1 206 Partial Content\r\nDate: d\r\n", "Content-Range: bytes 10-99/100\r\n", hundred.substr(10)},
      {500, 600, "HTTP/1.1 206 Partial Content\r\nDate: d\r\n", "Content-Range: bytes 99-99/100\r\n", hundred.substr(99)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    auto reader = Reader(hundred, c.first, c.last);
    // 7 bytes per write against 13 per read keeps the two out of step, so leftovers of a write are
    // carried over into later reads at changing places, in the head as well as in the body.
    StringWriter writer(7);  // a socket that takes little at a time
    const std::string out = Drain(*reader, writer, 13);
    // Content-Length is the length of the part sent, not of the file: 10 for the range 10 to 19,
    // while the 100 stands only in Content-Range.
    const std::string expected = std::string(c.start) + c.range + "Content-Length: " + std::to_string(c.body.size()) +
                                 "\r\nLast-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\nX-A: 1\r\nX-A: 2\r\n\r\n" + c.body;
    EXPECT_EQ(out, expected);
  }
  // An empty file has no last byte to bring a bound down to. It must still give a plain 200 with
  // length 0, and the reader must reach its end.
  auto empty = Reader("", 0, FileByteRange::ToTheEnd);
  StringWriter writer;
  EXPECT_NE(Drain(*empty, writer, 4096).find("HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 0\r\n"), std::string::npos);
  EXPECT_TRUE(empty->AtEnd());
}

// Answers for files of different ages, one after the other, each carry their
// own file's date, also when an earlier date comes back.
TEST_F(FileReaderTest, EachAnswerCarriesItsOwnFilesDate) {
  testsupport::WriteFileBytes(scratch_ / "dated", "x");
  // Times are in microseconds and the header in whole seconds: 999999 more microseconds keep the
  // same text, one more second changes it. The first time returns at the end, so a date kept from
  // an earlier answer must be matched to its time before it is used again.
  const std::pair<TimePoint, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1700000000LL * 1000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {1700000000LL * 1000000 + 999999, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {1700000001LL * 1000000, "Tue, 14 Nov 2023 22:13:21 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (const auto& [modified, date] : cases) {
    SCOPED_TRACE(date);
    auto path = std::make_unique<UnixPlatform::FileReadingPath>(FileLocation(MakeRef(scratch_ / "dated")));
    // Each case makes a new reader on the same file. The date follows from the time passed in, not
    // from what the file system says.
    AsyncHTTPFileReader reader(std::move(path), 0, FileByteRange::ToTheEnd, modified, HTTPHeaderMap(),
                               MakeRef("Date: d\r\n"));
    StringWriter writer;
    const std::string out = Drain(reader, writer, 4096);
    EXPECT_NE(out.find(std::string("\r\nLast-Modified: ") + date + "\r\n"), std::string::npos) << out;
  }
}

// The size the server saw when it looked at the open file is the one the
// answer is built on, ranges included: a file that grew since then still
// gives an answer whose head and body agree.
TEST_F(FileReaderTest, TheSizeTheCallerSawBoundsTheAnswer) {
  const std::string hundred(100, 'h');
  testsupport::WriteFileBytes(scratch_ / "grown", hundred);
  struct Case {
    std::uint64_t seen, first, last;
    const char* lines;
    std::size_t body;
  };
  // The file has 100 bytes throughout. Seen as 60, the whole answer is 60 bytes and a range from
  // 50 ends at 59, which leaves 10. Seen as 0 it gives an empty body, so 0 is a real size here and
  // does not mean "unknown".
  const Case cases[] = {
      {60, 0, FileByteRange::ToTheEnd, "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 60\r\n", 60},
      {60, 50, FileByteRange::ToTheEnd, "HTTP/1.1 206 Partial Content\r\nDate: d\r\nContent-Range: bytes 50-59/60\r\n", 10},
      {0, 0, FileByteRange::ToTheEnd, "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 0\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    auto path = std::make_unique<UnixPlatform::FileReadingPath>(FileLocation(MakeRef(scratch_ / "grown")));
    // The last argument is the size seen. The fixture's Reader leaves it out, so this test builds
    // its reader by hand.
    AsyncHTTPFileReader reader(std::move(path), c.first, c.last, 0, HTTPHeaderMap(), MakeRef("Date: d\r\n"), c.seen);
    StringWriter writer;
    const std::string out = Drain(reader, writer, 4096);
    EXPECT_EQ(out.rfind(c.lines, 0), 0u) << out;
    // The blank line that ends the head is 4 bytes long; what follows must be exactly the promised
    // number of bytes.
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), std::string(c.body, 'h'));
  }
}

// Bodies that ride with the head and bodies that follow it must give the
// same bytes, whatever the socket takes per call and the throttle allows.
TEST_F(FileReaderTest, BodiesAroundTheHeadBufferKeepTheirBytes) {
  const std::size_t limit = AsyncHTTPFileReader::SmallBodyLimit;
  // The braces are a placeholder for the length, which is put in for each size below.
  const std::string head =
      "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: {}\r\nLast-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
      "X-A: 1\r\nX-A: 2\r\n\r\n";
  // One below, at and one above the limit cover both sides of the switch between a body sent with
  // the head and a body sent after it; 3 * limit needs several rounds.
  for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, limit - 1, limit, limit + 1, 3 * limit}) {
    std::string body(size, 'b');
    // Every 97th byte gets a letter that depends on its position, so blocks that are swapped,
    // repeated or left out change the text even when the total length is right.
    for (std::size_t i = 0; i < size; i += 97) body[i] = static_cast<char>('a' + i % 26);
    std::string expected = head;
    expected.replace(expected.find("{}"), 2, std::to_string(size));
    expected += body;
    // With 6 sizes, 3 write limits and 3 read limits this makes 54 runs. The last write limit
    // takes everything offered, and 4 << 20 is 4 MiB per read.
    for (const std::size_t take : {std::size_t{7}, std::size_t{1000}, SIZE_MAX}) {
      for (const std::uint64_t wanted : {std::uint64_t{13}, std::uint64_t{5000}, std::uint64_t{4} << 20}) {
        SCOPED_TRACE(testing::Message() << size << " bytes, " << take << " per write, " << wanted << " per read");
        auto reader = Reader(body, 0, FileByteRange::ToTheEnd);
        StringWriter writer(take);
        EXPECT_EQ(Drain(*reader, writer, wanted), expected);
        EXPECT_TRUE(reader->AtEnd());
      }
    }
  }
}

// A head longer than its buffer is cut there, and the body still follows
// whole, whether it rides with the head or not.
TEST_F(FileReaderTest, AnOverlongHeadIsCutAtItsBuffer) {
  // The value alone is as long as the head buffer, so with the status line and the other headers
  // in front the head is certain to be too long.
  std::string value(AsyncHTTPFileReader::HeadBufferSize, 'v');
  for (const std::size_t size : {std::size_t{10}, AsyncHTTPFileReader::SmallBodyLimit + 10}) {
    SCOPED_TRACE(size);
    const std::string body(size, 'z');
    testsupport::WriteFileBytes(scratch_ / "long", body);
    auto path = std::make_unique<UnixPlatform::FileReadingPath>(FileLocation(MakeRef(scratch_ / "long")));
    AsyncHTTPFileReader reader(std::move(path), 0, FileByteRange::ToTheEnd, 0, Headers({{"X-Long", value.c_str()}}),
                               MakeRef("Date: d\r\n"));
    StringWriter writer;
    const std::string out = Drain(reader, writer, 4 << 20);
    // The cut head fills its buffer exactly, so the body can be found by offset. Looking for the
    // blank line would not work, since the head ends inside the X-Long value.
    ASSERT_EQ(out.size(), AsyncHTTPFileReader::HeadBufferSize + size);
    // The length is written ahead of the custom headers, so it survives the cut and must still be
    // that of the whole body.
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: " + std::to_string(size) + "\r\n", 0), 0u);
    EXPECT_EQ(out.substr(AsyncHTTPFileReader::HeadBufferSize - 4, 4), "vvvv");
    EXPECT_EQ(out.substr(AsyncHTTPFileReader::HeadBufferSize), body);
  }
}

TEST_F(FileReaderTest, LargeFilesStreamThroughABoundedBuffer) {
  std::string big(3 << 20, 'x');
  // The file is 3 MiB. Marks 4097 bytes apart move on by one position in each 4096 byte block, so
  // blocks that change places do not look alike.
  for (std::size_t i = 0; i < big.size(); i += 4097) big[i] = static_cast<char>('a' + i % 26);
  auto reader = Reader(big, 0, FileByteRange::ToTheEnd);
  StringWriter writer;
  const std::string out = Drain(*reader, writer, 65536);
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), big);
}

// A TLS client that stops reading after the head: the reader may hold what
// the socket would take soon, never the whole pass's allowance.
TEST_F(FileReaderTest, AStalledWriterWithoutSendfileHoldsAtMostTwoRecords) {
  // Takes `budget` bytes in all, then nothing, like a full socket.
  class StallingWriter : public AsyncDataWriter {
   public:
    explicit StallingWriter(std::size_t budget) : budget_(budget) {}
    void Write(ByteRange& range, bool) override {
      // The budget covers the reader's whole life, unlike the limit of StringWriter, which applies
      // to each call. Once it is used up the range is left as it came.
      const std::size_t n = std::min<std::size_t>(budget_, range.Length());
      budget_ -= n;
      range.begin += n;
    }

   private:
    std::size_t budget_;
  };
  const std::string big(3 << 20, 'x');
  // What a write job may offer in one pass: a throttle's largest chunk, or
  // the pass limit of an unthrottled download.
  for (const std::uint64_t wanted : {std::uint64_t{1} << 20, std::uint64_t{4} << 20}) {
    // 1000 bytes stop the writer early; 100000 let some of the body through before it stops.
    for (const std::size_t budget : {std::size_t{1000}, std::size_t{100000}}) {
      SCOPED_TRACE(testing::Message() << wanted << " offered, " << budget << " taken");
      auto reader = Reader(big, 0, FileByteRange::ToTheEnd);
      StallingWriter writer(budget);
      // A few passes instead of Drain, since this reader cannot reach its end. More than one is
      // needed: a reader that added new file data to what is still unsent would grow with each
      // pass.
      for (int pass = 0; pass < 3; ++pass) (void)reader->Read(writer, wanted);
      EXPECT_LE(reader->BufferSize(), AsyncHTTPFileReader::StreamBufferLimit);
      // Unsent bytes remain, so the reader must not call itself finished although the writer takes
      // nothing more.
      EXPECT_FALSE(reader->AtEnd());
    }
  }
}

TEST(ResponseReaderTest, RecordsGetTheirLengthUnlessTheyHaveOne) {
  HTTPResponse response(404, MakeRef("gone"));
  AsyncHTTPResponseReader reader(response, MakeRef("Date: d\r\n"));
  StringWriter writer(3);
  // 3 bytes per write and 5 per read, so even this short answer is put together from many partial
  // writes. "gone" has 4 bytes, which gives the added Content-Length.
  EXPECT_EQ(Drain(reader, writer, 5),
            "HTTP/1.1 404 Not Found\r\nDate: d\r\nx-veltro-zorezazo-status: 0\r\nContent-Length: 4\r\n\r\ngone");
  HTTPResponse counted(200, MakeRef("abc"));
  // The response brings its own length in lower case. The reader must recognise it in that
  // spelling, or the head would carry the length twice.
  counted.headers.Add(MakeRef("content-length"), MakeRef("3"));
  AsyncHTTPResponseReader second(counted, MakeRef(""));
  EXPECT_EQ(second.Text().find("Content-Length"), std::string::npos);
}

class SenderTest : public ::testing::Test {
 protected:
  // Builds a request on one end of a socket pair and keeps the other end, the client's side, in
  // peers_. Tests read answers and send reports through peers_.back(), which belongs to the newest
  // request, so a test must finish with one client before it makes the next or remember its
  // descriptor.
  std::shared_ptr<HTTPRequestParameters> Request(const char* client, HTTPHeaderMap headers = {},
                                                 HTTPMethod method = HTTPMethod::Get) {
    int fds[2];
    // EXPECT and not ASSERT, because an ASSERT returns without a value and so cannot stand in a
    // function that returns one.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peers_.push_back(fds[1]);
    auto r = std::make_shared<HTTPRequestParameters>(Socket(fds[0], nullptr, IPAddress(MakeRef(client)), false));
    r->headers = std::move(headers);
    r->method = method;
    return r;
  }
  ~SenderTest() override {
    // Closes the client ends only; the other end of each pair was handed to the request's Socket.
    for (int fd : peers_) ::close(fd);
  }
  // A dynamically throttled answer of 100 bytes to the request, written
  // whole: it waits for its client's arrival reports.
  std::unique_ptr<HTTPResponseJob> WrittenDynamicJob(const std::shared_ptr<HTTPRequestParameters>& request) {
    // Turns dynamic throttling on for the whole fixture. The request has to carry
    // x-vlt-dynamic-enabled as well, since neither the setting nor the header is enough by itself.
    configuration_.DynamicThrottleEnabled = true;
    auto job = std::make_unique<HTTPResponseJob>(
        request,
        std::make_unique<AsyncHTTPResponseReader>(HTTPResponse(200, MakeRef(std::string(100, 'x'))), MakeRef("")),
        configuration_, ReadDownloadThrottleRequest(request->headers, request->clientAddress), false);
    // All rates 0 and no groups: no limit from the server holds the write back, so one step can
    // send everything.
    job->SetRates(0, 0, 0, {}, 0);
    const std::int64_t now = MonotonicMicroseconds();
    EXPECT_TRUE(job->WantsToWrite(now));
    // The peer's buffer easily holds 100 bytes and a short head. The job is left not done, waiting
    // for reports, and the tests go on from this point.
    job->WriteStep(now);
    return job;
  }
  // The sender and the jobs are built on this object, and tests change it while they run, so it
  // must outlive them; as a fixture member it does.
  HTTPServerConfiguration configuration_;
  // Client ends of all requests made so far, oldest first.
  std::vector<int> peers_;
};

TEST_F(SenderTest, RateSharesSplitTheServerRateAmongJobs) {
  HTTPResponseSender sender(configuration_, nullptr);
  // The rate is given in units of 1024 bytes: 100 becomes 102400 bytes a second.
  EXPECT_EQ(sender.RateShare(100), 102400u) << "no job: the whole rate";
  for (int i = 0; i < 3; ++i) sender.SendResponse(Request("10.0.0.1"), HTTPResponse(200), false);
  // 102400 / 3 is 34133.3 and is rounded down.
  EXPECT_EQ(sender.RateShare(100), 34133u);
  // 0 in gives 0 out, whatever the number of jobs.
  EXPECT_EQ(sender.RateShare(0), 0u);
  // 2000 jobs in all. The 2000 client ends stay open until the fixture is destroyed, so the
  // process must be allowed that many descriptors and more.
  for (int i = 0; i < 1997; ++i) sender.SendResponse(Request("10.0.0.1"), HTTPResponse(200), false);
  // 1024 / 2000 would round down to 0, which is also the answer when no rate is set. A share is
  // therefore at least 1.
  EXPECT_EQ(sender.RateShare(1), 1u);
}

TEST_F(SenderTest, JobsArePacedByGroupShareAndStaticShare) {
  const auto group = Headers({{"x-vlt-download-bytespersecond", "100000"}, {"x-vlt-download-throttlegroup", "g"}});
  // The headers are used twice, for the request and for the throttle wishes, because the job takes
  // the wishes as an argument of their own.
  auto job = [&](const char* client, const HTTPHeaderMap& headers) {
    auto request = Request(client, headers);
    return std::make_unique<HTTPResponseJob>(
        request, std::make_unique<AsyncHTTPResponseReader>(HTTPResponse(200), MakeRef("")), configuration_,
        ReadDownloadThrottleRequest(headers, request->clientAddress), false);
  };
  // Jobs by group name: three downloads share group g, so each may use a third of the rate its
  // client asked for.
  const std::map<std::string, std::uint32_t> three = {{"g", 3}};
  auto paced = job("10.0.0.1", group);
  paced->SetRates(0, 0, 0, three, 0);
  // 100000 / 3, rounded down. The server's static share is 0 here and does not count as a limit.
  EXPECT_EQ(paced->StaticRate(), 33333u);
  paced->SetRates(0, 0, 20000, three, 0);
  EXPECT_EQ(paced->StaticRate(), 20000u) << "the smaller static share";
  auto plain = job("10.0.0.1", HTTPHeaderMap());
  // This job has no group and no wish of its own, so the group counts leave it alone and the
  // static share is its rate.
  plain->SetRates(0, 0, 5000, three, 0);
  EXPECT_EQ(plain->StaticRate(), 5000u);
}

TEST_F(SenderTest, FinishedJobsKeepOnlyCompleteGetsWithoutCloseOpen) {
  struct Case {
    HTTPMethod method;
    const char* connection;
    bool keepAlive;
    bool open;
  };
  // The socket stays open only if three things hold: the method is GET, the client did not ask for
  // close in any letter case, and the server setting allows keep-alive. Each closing case breaks
  // exactly one of them.
  const std::vector<Case> cases = {
      {HTTPMethod::Get, nullptr, true, true},         {HTTPMethod::Get, "cLoSe", true, false},
      {HTTPMethod::Post, nullptr, true, false},       {HTTPMethod::Get, nullptr, false, false},
      {HTTPMethod::Get, "keep-alive", true, true},
  };
  for (const Case& c : cases) {
    // Set before the job is made, so the job sees the value whether it reads it at construction or
    // at the end.
    configuration_.UseKeepAlive = c.keepAlive;
    HTTPHeaderMap headers;
    if (c.connection) headers.Add(MakeRef("Connection"), MakeRef(c.connection));
    auto request = Request("127.0.0.1", headers, c.method);
    HTTPResponseJob job(request, std::make_unique<AsyncHTTPResponseReader>(HTTPResponse(200), MakeRef("")),
                        configuration_, DownloadThrottleRequest(), false);
    job.SetRates(0, 0, 0, {}, 0);
    ASSERT_TRUE(job.WantsToWrite(0));
    job.WriteStep(0);
    EXPECT_TRUE(job.IsDone());
    // A descriptor of -1 means the job closed the connection; any other value means it was left
    // for a further request.
    EXPECT_EQ(request->socket.Descriptor() != -1, c.open) << static_cast<int>(c.method) << " " << (c.connection ? c.connection : "");
  }
}

TEST_F(SenderTest, AStalledClientTimesOutButAThrottledOneDoesNot) {
  // One second in microseconds. The throttled job below has to pause for more than twice that
  // between two chunks, so a timeout that counted the pause would end it.
  configuration_.WriteTimeOut = 1000000;
  auto request = Request("10.0.0.1", Headers({{"x-vlt-download-bytespersecond", "1000"}}));
  HTTPResponse big(200, MakeRef(std::string(100000, 'x')));
  HTTPResponseJob throttled(request, std::make_unique<AsyncHTTPResponseReader>(big, MakeRef("")), configuration_,
                            ReadDownloadThrottleRequest(request->headers, request->clientAddress), false);
  // The loop's steps over five simulated seconds, every 10 ms.
  const std::int64_t base = MonotonicMicroseconds();
  throttled.SetRates(0, 0, 0, {}, 0);
  // Time is only a number passed in, so the five seconds pass without waiting. Chunks go out at
  // about 0, 2.05 and 4.1 seconds; the fourth would be due after 6.1, outside the loop.
  for (std::int64_t now = base; now < base + 5000000; now += 10000) {
    if (throttled.WantsToWrite(now)) throttled.WriteStep(now);
    // Asked at every step, also when the job did not want to write: those are the steps at which a
    // pause could be taken for a stalled client.
    throttled.CheckWriteTimeOut(now);
  }
  EXPECT_FALSE(throttled.IsDone()) << "waiting for the throttle is not inactivity";
  // Chunks of 2048 bytes, each paid for by 2.048 s of debt: three of them.
  EXPECT_EQ(throttled.TotalWritten(), 3u * 2048) << "about 1000 bytes a second";

  // The second job has no throttle and is never given a write step, so to the timeout it looks
  // like a client that takes nothing.
  auto stalled = Request("10.0.0.1");
  HTTPResponseJob job(stalled, std::make_unique<AsyncHTTPResponseReader>(big, MakeRef("")), configuration_,
                      DownloadThrottleRequest(), false);
  // Taken after the job was made, so the job's own starting time is not later than this. One
  // microsecond more than the timeout after it is certain to be too long.
  const std::int64_t created = MonotonicMicroseconds();
  job.SetRates(0, 0, 0, {}, 0);
  job.CheckWriteTimeOut(created);
  EXPECT_FALSE(job.IsDone());
  job.CheckWriteTimeOut(created + 1000001);
  EXPECT_TRUE(job.IsDone());
  EXPECT_EQ(stalled->socket.Descriptor(), -1) << "an incomplete response never keeps the connection";
}

TEST_F(SenderTest, ADynamicJobEndsWhenTheClientConfirmsTheLastByte) {
  configuration_.DynamicThrottleEnabled = true;
  auto request = Request("10.0.0.1", Headers({{"x-vlt-dynamic-enabled", "1"}}));
  HTTPResponse small(200, MakeRef(std::string(100, 'x')));
  HTTPResponseJob job(request, std::make_unique<AsyncHTTPResponseReader>(small, MakeRef("")), configuration_,
                      ReadDownloadThrottleRequest(request->headers, request->clientAddress), false);
  // Both the setting and the client's header are present; without the two the job would be done as
  // soon as its bytes were out.
  ASSERT_TRUE(job.IsDynamic());
  job.SetRates(0, 0, 0, {}, 0);
  const std::int64_t now = MonotonicMicroseconds();
  ASSERT_TRUE(job.WantsToWrite(now));
  job.WriteStep(now);
  const std::uint64_t total = job.TotalWritten();
  // The total counts head and body, so it exceeds the 100 bytes of body. The client's reports must
  // add up to this total, head included.
  ASSERT_GT(total, 100u);
  EXPECT_FALSE(job.IsDone()) << "everything is out, nothing confirmed";

  // The client's arrival stream, in two pieces: the version byte and a
  // record for all but the last byte, then the last byte.
  auto record = [](std::uint32_t count, std::uint32_t time) {
    return std::string{static_cast<char>(count >> 24), static_cast<char>(count >> 16), static_cast<char>(count >> 8),
                       static_cast<char>(count),       static_cast<char>(time >> 24),  static_cast<char>(time >> 16),
                       static_cast<char>(time >> 8),   static_cast<char>(time)};
  };
  // The version byte comes once, at the start of the stream; the second piece below has none.
  const std::string first = std::string(1, '\0') + record(static_cast<std::uint32_t>(total - 1), 1000);
  ASSERT_EQ(::write(peers_.back(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
  job.ReadStep(now);
  EXPECT_FALSE(job.IsDone());
  // Counts are added up, not repeated as running totals: total - 1 and then 1 reach the total and
  // end the job.
  const std::string last = record(1, 2000);
  ASSERT_EQ(::write(peers_.back(), last.data(), last.size()), static_cast<ssize_t>(last.size()));
  job.ReadStep(now);
  EXPECT_TRUE(job.IsDone());
}

TEST_F(SenderTest, OnlyJobsWithBytesLeftWaitForTheirThrottle) {
  configuration_.DynamicThrottleEnabled = true;
  HTTPResponseSender sender(configuration_, nullptr);
  // This answer is short and unthrottled, so it is written whole and then waits only for the
  // client's reports.
  sender.SendResponse(Request("10.0.0.1", Headers({{"x-vlt-dynamic-enabled", "1"}})), HTTPResponse(200), false);
  sender.SendResponse(Request("10.0.0.2", Headers({{"x-vlt-download-bytespersecond", "1000"}})),
                      HTTPResponse(200, MakeRef(std::string(10000, 'x'))), false);
  SocketPoller poller;
  const std::int64_t now = MonotonicMicroseconds();
  // Gives each new job its first write, which leaves the two in different kinds of waiting.
  sender.WriteFreshJobs(now);
  ASSERT_EQ(sender.JobCount(), 2u) << "one awaits its confirmation, one its throttle";
  // Done before the throttle questions, with the same time, so that all answers refer to one
  // moment.
  sender.PreparePoll(poller, now);
  ASSERT_TRUE(sender.HasThrottledJobs());
  // The paced job's first chunk of 2048 bytes costs 2.048 s at 1000 B/s; the
  // job awaiting confirmation must not make the server wake at once.
  EXPECT_GT(sender.ThrottleWait(now), 2000000);
  EXPECT_LE(sender.ThrottleWait(now), 2048000);
}

// With dynamic throttling on, every answer to a client that asked for it
// announces the back channel: the job waits for the client's reports, which
// the client sends only when asked.
TEST_F(SenderTest, AnswersToDynamicClientsAnnounceTheBackChannel) {
  testsupport::ScratchDirectory scratch;
  testsupport::WriteFileBytes(scratch / "f", "file bytes");
  struct Case {
    bool serverDynamic;
    const char* clientDynamic;  // nullptr: header absent
    bool announced;
  };
  // Only the setting and the value "1" together announce the channel; a header with "0" counts as
  // no wish.
  const std::vector<Case> cases = {
      {true, "1", true}, {true, "0", false}, {true, nullptr, false}, {false, "1", false}};
  for (const Case& c : cases) {
    // Files and records are answered by different readers with heads of their own, so each case is
    // tried on both.
    for (const bool file : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.serverDynamic << " " << (c.clientDynamic ? c.clientDynamic : "-") << " "
                                      << (file ? "file" : "record"));
      configuration_.DynamicThrottleEnabled = c.serverDynamic;
      HTTPResponseSender sender(configuration_, nullptr);
      HTTPHeaderMap headers;
      if (c.clientDynamic) headers.Add(MakeRef("x-vlt-dynamic-enabled"), MakeRef(c.clientDynamic));
      auto request = Request("10.0.0.1", headers);
      if (file) {
        sender.SendFile(request, FileLocation(MakeRef(scratch / "f")), false, false, false);
      } else {
        sender.SendResponse(request, HTTPResponse(200, MakeRef("record")), false);
      }
      sender.WriteFreshJobs(MonotonicMicroseconds());
      char buffer[4096];
      // MSG_DONTWAIT makes a missing answer fail the next check instead of blocking the test.
      const ssize_t n = ::recv(peers_.back(), buffer, sizeof buffer, MSG_DONTWAIT);
      ASSERT_GT(n, 0);
      const std::string answer(buffer, static_cast<std::size_t>(n));
      // The head keeps the line break of its last line. The search below wants a break on both
      // sides of the header, so the header is also found when it comes last.
      const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
      EXPECT_EQ(head.find("\r\nx-vlt-sendbackchannel: 1\r\n") != std::string::npos, c.announced) << head;
    }
  }
}

// A served file's header lines depend on the kind of answer (secure headers,
// the file's type, an attachment): answers of every kind, in turns, each get
// their own lines, the same every time.
TEST_F(SenderTest, EachKindOfFileAnswerKeepsItsOwnHeaderLines) {
  // Stands in for the server's table of file types and knows names ending in .txt only; for b.bin
  // the cases expect application/octet-stream.
  class Types : public ContentTypeLookup {
   public:
    CopiedUString<UTF8> Lookup(const FileLocation& location) const override {
      const auto name = location.GetName().Text();
      return CopiedUString<UTF8>(MakeRef(AsStringView(name.Ref()).ends_with(".txt") ? "text/plain" : ""));
    }
  } types;
  testsupport::ScratchDirectory scratch;
  testsupport::WriteFileBytes(scratch / "a.txt", "text");
  testsupport::WriteFileBytes(scratch / "b.bin", "bytes");
  const std::string sts = "Strict-Transport-Security: max-age=31536000; includeSubDomains";
  const std::vector<std::string> security = {sts,
                                             "X-XSS-Protection: 1; mode=block",
                                             "X-Content-Type-Options: nosniff",
                                             "X-Frame-Options: SAMEORIGIN",
                                             "Pragma: no-cache",
                                             "Cache-Control: no-cache",
                                             "Expires: 0"};
  const std::vector<std::string> attachment = {"Content-Type: application/octet-stream",
                                               "Content-Transfer-Encoding: Binary",
                                               "Content-Disposition: attachment"};
  // Sorts the expected lines, as the received ones are sorted below, so the table says which lines
  // belong to an answer but not in what order.
  const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
  };
  struct Case {
    const char* file;
    bool attachment, secure;
    std::vector<std::string> lines;
  };
  const std::string noSniffing = "X-Content-Type-Options: nosniff";
  // With security headers sts is in both joined lists and is expected twice; the comparison counts
  // repeated lines. nosniff is already in the security list, so only cases without it add the
  // line. An attachment is application/octet-stream even for a.txt, whose own type is dropped.
  const std::vector<Case> cases = {
      {"a.txt", false, false, join({sts}, {"Content-Type: text/plain", noSniffing})},
      {"b.bin", false, false, join({sts}, {"Content-Type: application/octet-stream", noSniffing})},
      {"a.txt", false, true, join(join({sts}, security), {"Content-Type: text/plain"})},
      {"b.bin", false, true, join(join({sts}, security), {"Content-Type: application/octet-stream"})},
      {"b.bin", true, false, join(join({sts}, attachment), {noSniffing})},
      {"a.txt", true, true, join(join({sts}, security), attachment)},
  };
  // One sender serves all cases, so lines it kept from one kind of answer would show up in the
  // next.
  HTTPResponseSender sender(configuration_, &types);
  std::map<std::size_t, std::string> firstSeen;
  // The second round meets each kind again after all the others have been served.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(testing::Message() << round << " " << c.file << " " << c.attachment << c.secure);
      sender.SendFile(Request("10.0.0.1"), FileLocation(MakeRef(scratch / c.file)), c.attachment, false, c.secure);
      sender.WriteFreshJobs(MonotonicMicroseconds());
      char buffer[4096];
      const ssize_t n = ::recv(peers_.back(), buffer, sizeof buffer, MSG_DONTWAIT);
      ASSERT_GT(n, 0);
      const std::string answer(buffer, static_cast<std::size_t>(n));
      // Starts at the line after Last-Modified. The + 2 steps over the line break in front of that
      // header; without it the inner search would stop there and Last-Modified itself would be in
      // the block.
      const std::size_t from = answer.find("\r\n", answer.find("\r\nLast-Modified: ") + 2) + 2;
      // The block includes the line break of its last line, so the loop below finds an end for
      // every line.
      const std::string block = answer.substr(from, answer.find("\r\n\r\n") + 2 - from);
      std::vector<std::string> lines;
      for (std::size_t at = 0; at < block.size();) {
        const std::size_t end = block.find("\r\n", at);
        lines.push_back(block.substr(at, end - at));
        at = end + 2;
      }
      std::sort(lines.begin(), lines.end());
      EXPECT_EQ(lines, c.lines) << answer;
      if (round == 0) firstSeen[i] = block;
      // In the first round this compares the block with itself; in the second it also fixes the
      // order, which the sorted comparison leaves open.
      EXPECT_EQ(block, firstSeen[i]) << "the same kind, the same lines in the same order";
    }
  }
}

// Error pages are made once per status and kind of security headers: pages
// of every kind, in turns on one sender (the server's own "secure" wish and
// the setting both counting), are the bytes the record of the same page
// gives, and each kind keeps its own lines.
TEST_F(SenderTest, ErrorPagesOfEveryKindAreTheBytesOfTheirRecord) {
  struct Case {
    std::int32_t status;
    bool secure;
    bool secureSetting;
  };
  // 404 comes plain, with the caller's wish, with the setting, plain again and with the wish
  // again. A page kept by status alone would give a later 404 the wrong header lines.
  const std::vector<Case> cases = {
      {404, false, false}, {404, true, false}, {404, false, true}, {404, false, false}, {400, false, false},
      {403, true, false},  {500, false, false}, {404, true, false}, {501, false, true}, {400, false, false},
  };
  HTTPResponseSender sender(configuration_, nullptr);
  // The answer on the newest request's peer, its Date value blanked (the two
  // answers compared may straddle a second).
  const auto answer = [&] {
    sender.WriteFreshJobs(MonotonicMicroseconds());
    char buffer[4096];
    const ssize_t n = ::recv(peers_.back(), buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_GT(n, 0);
    // A failed EXPECT does not stop the lambda, and a failed recv gives -1, which as a size would
    // be huge; max turns it into an empty text.
    std::string text(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    const std::size_t date = text.find("\r\nDate: ");
    // The line break and "Date: " are 8 bytes, so the replaced part starts at the value and runs
    // up to the next line break.
    if (date != std::string::npos) text.replace(date + 8, text.find("\r\n", date + 2) - date - 8, "d");
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " secure " << c.secure << " setting " << c.secureSetting);
    // The sender already exists and was built on this same object; it has to follow a setting
    // changed between two answers.
    configuration_.UseSecureHeaders = c.secureSetting;
    sender.SendResponse(Request("10.0.0.1"), MakeHTMLErrorResponse(c.status), c.secure);
    // The record's answer is fetched before the next request is made, because the lambda reads
    // from the newest peer only.
    const std::string expected = answer();
    sender.SendErrorPage(Request("10.0.0.1"), c.status, c.secure);
    EXPECT_EQ(answer(), expected);
    EXPECT_EQ(expected.find("Pragma: no-cache") != std::string::npos, c.secure || c.secureSetting) << expected;
  }
}

// The report that confirms the last byte may arrive in one piece with the
// client's next request: the request is left for the server to read.
TEST_F(SenderTest, BytesAfterTheLastReportAreTheNextRequestNotReports) {
  configuration_.DynamicThrottleEnabled = true;
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const bool pipelinedBefore : {false, true}) {
    SCOPED_TRACE(pipelinedBefore);
    auto request = Request("10.0.0.1", Headers({{"x-vlt-dynamic-enabled", "1"}}));
    // Bytes of a request pipelined behind this one, already received.
    const std::string early = "GET /early HTTP/1.1\r\n";
    if (pipelinedBefore) {
      // Imitates a receive buffer in use: 10 bytes of body, from 90 to 100, already read, and
      // behind them the start of another request not read yet.
      std::memcpy(request->buffer.data() + 100, early.data(), early.size());
      request->bodyBegin = request->buffer.data() + 90;
      request->bodyRead = request->buffer.data() + 100;
      request->bodyEnd = request->buffer.data() + 100 + early.size();
    }
    const auto written = WrittenDynamicJob(request);
    HTTPResponseJob& job = *written;
    const std::int64_t now = MonotonicMicroseconds();
    const auto total = static_cast<std::uint32_t>(job.TotalWritten());
    // The version byte and one record for the whole total, highest byte first; the last four bytes
    // are its time.
    const std::string reports = std::string(1, '\0') +
                                std::string{static_cast<char>(total >> 24), static_cast<char>(total >> 16),
                                            static_cast<char>(total >> 8), static_cast<char>(total), 0, 0, 3, 0};
    const std::string sent = reports + next;
    // Written in one call, so a single read can bring in the end of the reports and the next
    // request together.
    ASSERT_EQ(::write(peers_.back(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    job.ReadStep(now);
    EXPECT_TRUE(job.IsDone());
    const ByteRange window = request->BodyWindow();
    // What the job read too far is put behind bytes that were waiting already: the early request
    // must come first, or the server would read the two out of order.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(window.begin), window.Length()),
              (pipelinedBefore ? early : std::string()) + next);
    EXPECT_NE(request->socket.Descriptor(), -1) << "the connection stays for the next request";
  }
}

// A request where a report would start ends the reports, even when its
// first byte comes alone: what came and what follows is left for the server.
TEST_F(SenderTest, ARequestWhereAReportWouldStartEndsTheReports) {
  configuration_.DynamicThrottleEnabled = true;
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string version(1, '\0');
  // The length 8 is needed: the text starts with a zero byte, and without a length the string
  // would end there.
  const std::string record("\0\0\0\x05\0\0\x01\0", 8);  // 5 bytes arrived
  struct Case {
    const char* name;
    std::vector<std::string> reads;
  };
  // "G" comes where a version byte of 0 or the highest byte of a count is due, and that byte is 0
  // for an answer this short. The last case also splits a record after its third byte, so half a
  // record must be kept for the next read and not be taken for a request.
  const std::vector<Case> cases = {
      {"no reports", {next}},
      {"first byte alone", {next.substr(0, 1), next.substr(1)}},
      {"after the version byte", {version + next.substr(0, 3), next.substr(3)}},
      {"after a record", {version + record.substr(0, 3), record.substr(3) + "G", next.substr(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request("10.0.0.1", Headers({{"x-vlt-dynamic-enabled", "1"}}));
    const auto written = WrittenDynamicJob(request);
    HTTPResponseJob& job = *written;
    const std::int64_t now = MonotonicMicroseconds();
    ASSERT_FALSE(job.IsDone());
    std::string left;
    for (const std::string& piece : c.reads) {
      ASSERT_EQ(::write(peers_.back(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      // The first piece may already end the job. From then on it must not touch the socket, and
      // the later pieces belong to the server.
      if (job.WantsToRead()) {
        job.ReadStep(now);
      } else {
        left += piece;  // read by the server, not by the job
      }
    }
    // The job ends although at most 5 bytes were confirmed: once a request has begun, no more
    // reports will come.
    EXPECT_TRUE(job.IsDone());
    const ByteRange window = request->BodyWindow();
    // What the job gave back and what it never read must join to the exact request, with no byte
    // lost or doubled and no report bytes left in it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(window.begin), window.Length()) + left, next);
    EXPECT_NE(request->socket.Descriptor(), -1) << "the connection stays for the next request";
  }
}

}  // namespace
