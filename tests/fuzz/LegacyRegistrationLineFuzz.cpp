// Lines of the old registration list file: every line either parses into a
// record whose values read back the same from their text forms, or fails
// with one of the parse failures (never anything else).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "registration/LegacyRegistrationList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    try {
      const LegacyRegistration r = ParseRegistrationListLine(MakeRef(line));
      if (line.empty()) FuzzFailure("an empty line parsed");
      // The text form (what the database keeps) reads back to the same text;
      // it carries no zone.
      const std::string text(r.Address.ToText().View());
      if (std::string(IPAddress::ParseText(MakeRef(text)).ToText().View()) != text)
        FuzzFailure("address does not survive its text form");
      if (r.Subnet) {
        const IPSubnet subnet = IPSubnet::Parse(MakeRef(std::string(r.Subnet->ToText().View())));
        if (subnet.PrefixLength() != r.Subnet->PrefixLength()) FuzzFailure("subnet does not survive its text form");
      }
    } catch (const DebuggableException&) {
    }
  }
  return 0;
}
