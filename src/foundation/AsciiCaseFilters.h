#pragma once
// ASCII case mapping as byte filters: the stateless DataFilters that lower or
// raise 'A'-'Z' / 'a'-'z' and pass every other byte unchanged (bytes 0x80 and
// above included).
//
//   std::string lower = FilterToStdString(b, e, Ascii::CaseLoweringFilter::Instance());
#include "foundation/AsciiText.h"
#include "foundation/ByteStreams.h"

namespace Ascii {

// Copies bytes mapped through the lower-case (upper-case) table while both
// cursors have room, advancing both.
void LowerCaseCopy(ByteCursor& input, ByteCursor& output);
void UpperCaseCopy(ByteCursor& input, ByteCursor& output);

class CaseLoweringFilter : public DataFilter {
 public:
  // The process-wide instance; it has no state, so it is shared freely.
  static CaseLoweringFilter& Instance();
  void Filter(ByteCursor& input, ByteCursor& output) override { LowerCaseCopy(input, output); }
};

class CaseRaisingFilter : public DataFilter {
 public:
  static CaseRaisingFilter& Instance();
  void Filter(ByteCursor& input, ByteCursor& output) override { UpperCaseCopy(input, output); }
};

}  // namespace Ascii
