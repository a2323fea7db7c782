// The headers a client sends with a device deletion, as they go on to the
// parent: no header of the client's hop (framing, connection management,
// "Host", or a name its "Connection" values list) may pass, exactly one
// non-empty "X-Forwarded-For" value must arrive when the client sent none,
// and the client's own value must arrive unchanged when it sent one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "foundation/net/IPAddress.h"
#include "fuzz/support/FuzzSupport.h"
#include "http/server/HTTPHeaderMap.h"
#include "forwarding/upstream/DeleteExpiredDevicesPlugin.h"

namespace {

// ASCII case ignored; a NUL is a byte like any other.
bool Same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Header lines "name:value", one per LF.
  HTTPHeaderMap headers;
  std::vector<std::string> listed;  // names the Connection values list
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    while (!input.empty()) {
      const std::size_t end = input.find('\n');
      const std::string_view line = input.substr(0, end);
      input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      const std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
      headers.Add(MakeRef(name), MakeRef(value));
      if (Same(name, "Connection")) {
        std::string_view rest = value;
        while (!rest.empty()) {
          const std::size_t comma = rest.find(',');
          const std::string_view option = Trimmed(rest.substr(0, comma));
          rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
          if (!option.empty()) listed.emplace_back(option);
        }
      }
    }
  } catch (const DebuggableException&) {
    return 0;  // past the header size limit: the server refuses such a request itself
  }
  bool xffIsHop = false;
  for (const std::string& option : listed) xffIsHop = xffIsHop || Same(option, "X-Forwarded-For");
  const auto clientValue = headers.FirstValue(MakeRef("X-Forwarded-For"));
  const bool clientSentOne = clientValue && !clientValue->IsEmpty() && !xffIsHop;

  HTTPRequestHeaders sent;
  try {
    sent = MakeDeviceDeletionHeaders(headers, IPAddress::ParseText(MakeRef("192.0.2.7")));
  } catch (const DebuggableException&) {
    return 0;  // the added header passed the limit: a 500, nothing sent
  }
  std::size_t forwarded = 0;
  bool clientValueArrived = false;
  for (const auto& [name, value] : sent) {
    for (const char* hop : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "TE",
                            "Trailer", "Upgrade", "Expect", "Proxy-Connection", "Proxy-Authorization",
                            "x-vlt-persistentrelay-header"})
      if (Same(name, hop)) FuzzFailure("a header of the client's hop went up");
    for (const std::string& option : listed)
      if (Same(name, option) && !Same(name, "X-Forwarded-For"))
        FuzzFailure("a header the client's Connection lists went up");
    if (Same(name, "X-Forwarded-For")) {
      if (clientSentOne && value == AsStringView(*clientValue)) clientValueArrived = true;
      if (!clientSentOne) {
        if (value != "192.0.2.7") FuzzFailure("a client's X-Forwarded-For went up in place of its address");
        ++forwarded;
      }
    }
  }
  if (!clientSentOne && forwarded != 1) FuzzFailure("the client's address did not go up exactly once");
  if (clientSentOne && !clientValueArrived) FuzzFailure("the client's X-Forwarded-For was lost");
  return 0;
}
