// Header fields written onto an outgoing request, and the upstream exchange
// header handler: what it writes before a request and what it reads back
// from an answer's head.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/client/RequestHeaderText.h"
#include "http/client/UpstreamHeaderHandler.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Records what is written through the receiver interface. Header() stores the name with an empty
// value and hands back the one shared value receiver, aimed at that entry, so a header's value
// must be written before the next Header() call.
class RecordingRequest : public HTTPRequestReceiver {
 public:
  DataReceiver& Header(UStringRef<UTF8> name) override {
    headers.emplace_back(std::string(AsStringView(name)), std::string());
    // The pointer goes into the vector's storage, which a later emplace_back may move; retargeting
    // on each call keeps it valid.
    value.SetTarget(&headers.back().second);
    return value;
  }
  void EndHeader() override { ++ended; }
  Headers headers;
  int ended = 0;
  StringReceiver value;
};

TEST(RequestHeaderText, OneHeaderAndABlockOfThem) {
  RecordingRequest request;
  AddHeader(request, MakeRef("X-One"), MakeRef("1"));
  // Block names arrive in lower case, while AddHeader above keeps "X-One" as given. Spaces before
  // a value go, the indented line joins B's value with one space, and the blank line ends the
  // block, so D is never sent.
  ApplyHeaderText(request, MakeRef("A: 1\r\nB:  two\r\n  more\nC:3\r\n\r\nD: dropped\r\n"));
  EXPECT_EQ(request.headers, (Headers{{"X-One", "1"}, {"a", "1"}, {"b", "two more"}, {"c", "3"}}));
  // One EndHeader from AddHeader plus three from the block (A, B, C); the folded line adds none.
  EXPECT_EQ(request.ended, 4);
  // The base receiver takes and drops everything.
  HTTPRequestReceiver base;
  AddHeader(base, MakeRef("a"), MakeRef("b"));
  ApplyHeaderText(base, MakeRef("a: b\r\n"));
}

TEST(UpstreamHeaderHandler, WritesTheClientsWishesAndTheUserAgent) {
  HeaderHandler handler(MakeRef("VLTGather"), MakeRef("11.0.7.61"));
  handler.throttleGroup = CopiedUString<UTF8>(MakeRef("G"));
  CopiedUString<UTF8> text;
  handler.WriteClientHeaders(text);
  EXPECT_EQ(AsStringView(text.Ref()), "User-Agent: (VLTGather 11.0.7.61)\r\n");  // no rate: no group either
  handler.downloadRate = 1000;
  handler.dynamicThrottleEnabled = true;
  handler.dynamicMaximum = 9;
  handler.dynamicMinimum = 1;
  handler.dynamicPercentage = 50;
  // Starts from an empty string so that the comparison covers the second call's output alone.
  text = CopiedUString<UTF8>();
  handler.WriteClientHeaders(text);
  EXPECT_EQ(AsStringView(text.Ref()),
            "x-vlt-download-bytespersecond:1000\r\nx-vlt-download-throttlegroup:G\r\n"
            "x-vlt-dynamic-enabled: 1\r\nx-vlt-dynamic-maxbytespersecond:9\r\nx-vlt-dynamic-minbytespersecond:1\r\n"
            "x-vlt-dynamic-percentage:50\r\nUser-Agent: (VLTGather 11.0.7.61)\r\n");
}

TEST(UpstreamHeaderHandler, ReadsStatusLengthAndSendBackChannel) {
  // A content-length line that yields 0 sets missing, be it a literal 0 or "12 " with its trailing
  // space; a head without that line leaves missing false. The last two rows differ just in case:
  // the channel field is matched in lower case.
  struct Case {
    const char* head;
    std::uint32_t status;
    std::uint64_t length;
    bool missing;
    bool channel;
  } cases[] = {
      {"http/1.0 200 OK\r\ncontent-length:  123\r\n", 200, 123, false, false},
      {"http/1.0 404 Not Found\r\ncontent-length: 0\r\n", 404, 0, true, false},
      {"http/1.0 200 OK\r\ncontent-length: 12 \r\n", 200, 0, true, false},
      {"http/1.0 206 Partial\r\nx-vlt-sendbackchannel: 1\r\n", 206, 0, false, true},
      {"http/1.0 206 Partial\r\nX-VLT-SendBackChannel: 1\r\n", 206, 0, false, false},
  };
  for (const Case& c : cases) {
    HeaderHandler handler(MakeRef("a"), MakeRef("1"));
    // Starts at 0, so rows expecting length 0 hold whether the callback is skipped or given 0.
    std::uint64_t called = 0;
    handler.lengthCallback = [&](std::uint64_t n) { called = n; };
    handler.ReadHeader(MakeRef(c.head));
    EXPECT_EQ(handler.statusCode, c.status) << c.head;
    EXPECT_EQ(handler.contentLength, c.length) << c.head;
    EXPECT_EQ(called, c.length) << c.head;
    EXPECT_EQ(handler.lengthMissing, c.missing) << c.head;
    EXPECT_EQ(handler.sendBackChannel, c.channel) << c.head;
  }
}

}  // namespace
