// The throttling headers a downloader asks its parent relay for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/streams/ByteStreams.h"
#include "http/client/HTTPExchange.h"
#include "http/client/HTTPRequestOptions.h"

namespace {

class RecordingRequest : public HTTPRequestReceiver {
 public:
  DataReceiver& Header(UStringRef<UTF8> name) override {
    headers.emplace_back(std::string(name.Begin(), name.End()), std::string());
    value.SetTarget(&headers.back().second);
    return value;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  StringReceiver value;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(DownloadThrottleHeaders, WrittenOnlyForWhatIsAsked) {
  DynamicThrottleSettings off;
  DynamicThrottleSettings on;
  on.enabled = true;
  on.maxBytesPerSecond = 4294967295u;
  on.minBytesPerSecond = 0;
  on.percentage = 50;
  struct Case {
    std::uint64_t limit;
    const char* group;
    DynamicThrottleSettings dynamic;
    Headers expected;
  } cases[] = {
      {0, "group", off, {}},  // a group is never sent without a limit
      {1000, "", off, {{"x-vlt-download-bytespersecond", "1000"}}},
      {1000, "g", off, {{"x-vlt-download-bytespersecond", "1000"}, {"x-vlt-download-throttlegroup", "g"}}},
      {0,
       "g",
       on,
       {{"x-vlt-dynamic-enabled", "1"},
        {"x-vlt-dynamic-maxbytespersecond", "4294967295"},
        {"x-vlt-dynamic-minbytespersecond", "0"},
        {"x-vlt-dynamic-percentage", "50"}}},
  };
  for (const Case& c : cases) {
    RecordingRequest request;
    AddDownloadThrottleHeaders(request, c.limit, MakeRef(c.group), c.dynamic);
    EXPECT_EQ(request.headers, c.expected) << c.limit << " " << c.group;
  }
}

}  // namespace
