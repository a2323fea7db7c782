#include "foundation/AsciiCaseFilters.h"

namespace Ascii {

namespace {
void MapCopy(const std::array<std::uint8_t, 256>& table, ByteCursor& input, ByteCursor& output) {
  while (input.current < input.end && output.current < output.end) *output.current++ = table[*input.current++];
}
}  // namespace

void LowerCaseCopy(ByteCursor& input, ByteCursor& output) { MapCopy(LowerCaseTable, input, output); }
void UpperCaseCopy(ByteCursor& input, ByteCursor& output) { MapCopy(UpperCaseTable, input, output); }

CaseLoweringFilter& CaseLoweringFilter::Instance() {
  static CaseLoweringFilter instance;
  return instance;
}

CaseRaisingFilter& CaseRaisingFilter::Instance() {
  static CaseRaisingFilter instance;
  return instance;
}

}  // namespace Ascii
