// Request heads as they arrive from clients: parsed whole and again cut into
// pieces as socket reads would deliver them. Both parses must agree on the
// outcome (refusal status, method, target, every header with its values in
// order), and every refusal must be one of the statuses the server answers.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "http/server/ReadingHTTPConnection.h"
#include "platform/net/HTTPServerConfiguration.h"

namespace {

std::string Text(UStringRef<UTF8> r) { return std::string(AsStringView(r)); }

template <class Feed>
std::string Outcome(const HTTPServerConfiguration& configuration, Feed&& feed) {
  ReadingHTTPConnection reading(Socket(), configuration, 0);
  try {
    feed(reading);
  } catch (const HTTPRequestError& e) {
    const int s = e.Status();
    if (s != 400 && s != 414 && s != 501) FuzzFailure("refusal with an unexpected status");
    if (!reading.IsDone()) FuzzFailure("refused parser not done");
    return "refused " + std::to_string(s);
  } catch (const ExceptionPL& e) {
    if (AsStringView(e.Message()) != HTTPHeaderLimitMessage) FuzzFailure("unexpected message exception");
    if (!reading.IsDone()) FuzzFailure("parser past the limit not done");
    return "limit";
  }
  if (!reading.IsComplete()) return "incomplete";
  const HTTPRequestParameters& r = *reading.Request();
  std::string out = "complete " + Text(HTTPMethodText(r.method)) + " " + Text(r.url.Ref());
  // Names compare ignoring case, so each parse holds one entry per name; the
  // map's order is its own, so entries are listed sorted.
  std::vector<std::string> entries;
  for (const auto& [name, values] : r.headers) {
    std::string entry = Text(name.Ref()) + ":";
    for (const auto& v : values) entry += "[" + Text(v.Ref()) + "]";
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) out += "\n" + e;
  const ByteRange window = r.BodyWindow();
  if (window.Length() > HTTPRequestParameters::ReceiveBufferSize) FuzzFailure("body window past the buffer");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool limited = [] {
    // Small limits so short inputs reach both refusals.
    SetHTTPHeaderSizeLimit(16384);
    return true;
  }();
  (void)limited;
  HTTPServerConfiguration configuration;
  configuration.MaxRequestLineLength = 512;

  const std::string whole = Outcome(configuration, [&](ReadingHTTPConnection& r) { r.Feed(data, data + size, 0); });
  const std::string pieces = Outcome(configuration, [&](ReadingHTTPConnection& r) {
    FeedInPieces(data, size, [&](const std::uint8_t* b, const std::uint8_t* e) {
      if (!r.IsDone()) r.Feed(b, e, 0);
    });
  });
  if (whole != pieces) FuzzFailure("request parses differently when cut into pieces");
  return 0;
}
