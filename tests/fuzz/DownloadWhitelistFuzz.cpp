// A whitelist line and a URL, both from outside: the first line of the input
// is the expression, the rest the URL. Compiling refuses a bad line, and
// matching ends (the engine gives up on runaway backtracking) whatever the
// two hold.
#include <cstddef>
#include <cstdint>

#include "downloads/upstream/DownloadWhitelist.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* end = data + size;
  const std::uint8_t* split = data;
  while (split != end && *split != '\n') ++split;
  DownloadWhitelist whitelist;
  whitelist.AddExpression(UStringRef<UTF8>(data, split), 1);
  (void)whitelist.Matches(UStringRef<UTF8>(split == end ? end : split + 1, end));
  return 0;
}
