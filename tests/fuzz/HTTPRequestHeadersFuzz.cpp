// What the server reads from a request's target and headers beyond the
// parser: the URL path mapped below the root, the Range header, the
// download throttle wishes, the client version in the User-Agent and the
// X-Forwarded-For address. Input lines: path, Range value, throttle group,
// percentage, User-Agent, X-Forwarded-For. A mapped file never lies outside
// the root, a range is never backwards, and failures are only the ones each
// reader documents.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/numbers/Numerals.h"
#include "fuzz/support/FuzzSupport.h"
#include "http/server/HTTPResponseSender.h"
#include "http/server/HTTPServer.h"

namespace {

std::vector<std::string> Lines(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> lines(6);
  std::size_t at = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      if (++at == lines.size()) break;
      continue;
    }
    lines[at].push_back(static_cast<char>(data[i]));
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> in = Lines(data, size);
  static const FileLocation root(MakeRef("/srv/root"));

  for (const char* encoding : {"utf-8", "iso-8859-1"}) {
    MappedPath mapped;
    try {
      mapped = MapPathUnderRoot(root, MakeRef(in[0]), MakeRef(encoding));
    } catch (...) {
      FuzzFailure("path mapping threw");
    }
    if (mapped.status == 0 && !root.Contains(mapped.location)) FuzzFailure("mapped outside the root");
    if (mapped.status != 0 && mapped.status != 400 && mapped.status != 404) FuzzFailure("unexpected status");
  }

  HTTPHeaderMap headers;
  headers.Add(MakeRef("Range"), MakeRef(in[1]));
  headers.Add(MakeRef("x-vlt-download-throttlegroup"), MakeRef(in[2]));
  headers.Add(MakeRef("x-vlt-dynamic-percentage"), MakeRef(in[3]));
  headers.Add(MakeRef("x-vlt-download-bytespersecond"), MakeRef(in[3]));
  headers.Add(MakeRef("User-Agent"), MakeRef(in[4]));
  headers.Add(MakeRef("X-Forwarded-For"), MakeRef(in[5]));
  try {
    const FileByteRange range = ParseRangeHeader(headers);
    if (!range.suffix && range.last < range.first) FuzzFailure("backwards range");
    const FileByteRange resolved = range.ResolveFor(1000);
    if (!range.IsUnsatisfiable() && resolved.last < resolved.first) FuzzFailure("backwards resolved range");
  } catch (...) {
    FuzzFailure("Range parsing threw");
  }
  const DownloadThrottleRequest throttle = ReadDownloadThrottleRequest(headers, IPAddress(MakeRef("10.0.0.5")));
  if (throttle.dynamicPercentage > 100) FuzzFailure("percentage above 100");
  (void)HTTPServer::ClientVersionAllowsRedirect(headers);
  return 0;
}
