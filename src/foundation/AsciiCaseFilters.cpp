#include "foundation/AsciiCaseFilters.h"

#include <algorithm>
#include <array>

#include "foundation/AsciiText.h"

namespace {

void CopyThrough(const std::array<std::uint8_t, 256>& table, ByteCursor& input, ByteCursor& output) {
  const std::uint64_t n = std::min(input.Remaining(), output.Remaining());
  const std::uint8_t* in = input.current;
  std::uint8_t* out = output.current;
  for (std::uint64_t i = 0; i < n; ++i) out[i] = table[in[i]];
  input.current += n;
  output.current += n;
}

std::uint8_t* MapInto(const std::array<std::uint8_t, 256>& table, UStringRef<UTF8> text, std::uint8_t* areaBegin,
                      std::uint8_t* areaEnd) {
  ByteCursor input = ByteCursor::Input(text.Begin(), text.End());
  ByteCursor output(areaBegin, areaEnd);
  CopyThrough(table, input, output);
  if (!input.IsFull()) throw DataOverflow();
  return output.current;
}

}  // namespace

namespace Ascii {

void LowerCaseCopy(ByteCursor& input, ByteCursor& output) { CopyThrough(LowerCaseTable, input, output); }
void UpperCaseCopy(ByteCursor& input, ByteCursor& output) { CopyThrough(UpperCaseTable, input, output); }

std::uint8_t* ToLowerCaseInto(UStringRef<UTF8> input, std::uint8_t* areaBegin, std::uint8_t* areaEnd) {
  return MapInto(LowerCaseTable, input, areaBegin, areaEnd);
}

std::uint8_t* ToUpperCaseInto(UStringRef<UTF8> input, std::uint8_t* areaBegin, std::uint8_t* areaEnd) {
  return MapInto(UpperCaseTable, input, areaBegin, areaEnd);
}

CaseLoweringFilter& CaseLoweringFilter::Instance() {
  static CaseLoweringFilter instance;
  return instance;
}

CaseRaisingFilter& CaseRaisingFilter::Instance() {
  static CaseRaisingFilter instance;
  return instance;
}

}  // namespace Ascii
