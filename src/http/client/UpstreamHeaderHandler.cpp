/*
 * Builds the extra request lines sent upstream and picks a few values out of the answer's head by
 * plain text search. WriteClientHeaders turns the public throttle fields into header lines, so
 * they must be set before it is called. ReadHeader stores its findings in other public fields and
 * reports a usable length through lengthCallback. The first match of a name counts.
 */
#include "http/client/UpstreamHeaderHandler.h"

#include <string>
#include <string_view>

#include "foundation/numbers/Numerals.h"
#include "foundation/text/TextOperations.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

HeaderHandler::HeaderHandler(UStringRef<UTF8> applicationName, UStringRef<UTF8> version)
    : applicationName_(applicationName), version_(version) {}

void HeaderHandler::WriteClientHeaders(CopiedUString<UTF8>& text) {
  std::string lines;
  // A rate of 0 writes no rate line, and no group line either.
  if (downloadRate != 0) {
    lines += "x-vlt-download-bytespersecond:" + std::to_string(downloadRate) + "\r\n";
    // A group only shares a limit; without one it means nothing upstream.
    if (!throttleGroup.IsEmpty()) {
      lines += "x-vlt-download-throttlegroup:";
      lines += AsStringView(throttleGroup.Ref());
      lines += "\r\n";
    }
  }
  if (dynamicThrottleEnabled) {
    lines += "x-vlt-dynamic-enabled: 1\r\nx-vlt-dynamic-maxbytespersecond:" + std::to_string(dynamicMaximum) +
             "\r\nx-vlt-dynamic-minbytespersecond:" + std::to_string(dynamicMinimum) +
             "\r\nx-vlt-dynamic-percentage:" + std::to_string(dynamicPercentage) + "\r\n";
  }
  lines += "User-Agent: (";
  lines += AsStringView(applicationName_.Ref());
  lines += " ";
  lines += AsStringView(version_.Ref());
  lines += ")\r\n";
  text = UString::Concatenate(text.Ref(), MakeRef<UTF8>(lines));
}

void HeaderHandler::ReadHeader(UStringRef<UTF8> headText) {
  const std::string_view head = AsStringView(headText);

  if (const std::size_t found = head.find("content-length:"); found != std::string_view::npos) {
    std::size_t at = found + 15;
    while (at < head.size() && IsBlank(head[at])) ++at;
    std::size_t end = at;
    while (end < head.size() && head[end] != '\r' && head[end] != '\n' && head[end] != '\0') ++end;
    std::uint64_t value = 0;
    // A length of 0 counts as missing, like one that cannot be parsed, and the callback is not
    // called. Without the header line neither field changes.
    if (ParseUnsignedNumeral64(MakeRef(head.substr(at, end - at)), value) != NumeralValid || value == 0) {
      contentLength = 0;
      lengthMissing = true;
    } else {
      contentLength = value;
      // Runs before the status below is read, so the callback still sees the earlier statusCode.
      if (lengthCallback) lengthCallback(value);
    }
  }

  if (const std::size_t found = head.find("http/"); found != std::string_view::npos) {
    // For "http/1.0 200 OK" the first loop stops at 8, the second at 9, and the value ends at 12,
    // giving 200.
    std::size_t at = found;
    while (at < head.size() && head[at] != ' ' && head[at] != '\t' && head[at] != '\0') ++at;
    while (at < head.size() && IsBlank(head[at])) ++at;
    std::size_t end = at;
    while (end < head.size() && head[end] != ' ' && head[end] != '\r' && head[end] != '\n') ++end;
    std::uint64_t value = 0;
    if (ParseUnsignedNumeral64(MakeRef(head.substr(at, end - at)), value) == NumeralValid &&
        value <= 0xFFFFFFFFu) {
      statusCode = static_cast<std::uint32_t>(value);
    }
  }

  // Set on every call: a head without the line clears an earlier true.
  sendBackChannel = head.find("x-vlt-sendbackchannel:") != std::string_view::npos;
}
