// "fipsmodule.cnf" text as found on disk, rewritten for every FIPS mode.
// Lines are neither added nor lost, only the "[fips_sect]" section changes,
// and a rewritten text is left as it is by a second rewrite for the same mode.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "crypto/setup/FIPSConfiguration.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

std::size_t Lines(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n + (!text.empty() && text.back() != '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool hasSection = text.find("[fips_sect]") != std::string_view::npos;
  for (int mode = 0; mode <= 3; ++mode) {
    bool defaultValue = false;
    std::map<std::string, bool> keys;
    FIPSSectionValuesForMode(mode, defaultValue, keys);
    const std::string once = RewriteFIPSSection(text, defaultValue, keys);
    if (Lines(once) != Lines(text)) FuzzFailure("line count changed");
    if (!once.empty() && once.back() != '\n') FuzzFailure("output does not end with a line feed");
    if (!hasSection) {
      std::string expected(text);
      if (!expected.empty() && expected.back() != '\n') expected += '\n';
      if (once != expected) FuzzFailure("text without the section changed");
    }
    if (RewriteFIPSSection(once, defaultValue, keys) != once) FuzzFailure("second rewrite changed the text");
  }
  return 0;
}
