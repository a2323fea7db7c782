#pragma once
// ASCII case folding as byte filters: only 'A'-'Z' and 'a'-'z' change; bytes
// 0x80 and above pass untouched, so UTF-8 text stays valid. For case mapping
// beyond ASCII see CaseMapper in the encoding library.
//
//   std::string key = FilterToStdString(b, e, Ascii::CaseLoweringFilter::Instance());
//
// The filters keep no state, so their one shared instance may serve any
// number of streams on any threads at once.
#include "foundation/text/AsciiText.h"
#include "foundation/streams/ByteStreams.h"

namespace Ascii {

class CaseLoweringFilter : public DataFilter {
 public:
  static CaseLoweringFilter& Instance();
  void Filter(ByteCursor& input, ByteCursor& output) override { LowerCaseCopy(input, output); }
};

class CaseRaisingFilter : public DataFilter {
 public:
  static CaseRaisingFilter& Instance();
  void Filter(ByteCursor& input, ByteCursor& output) override { UpperCaseCopy(input, output); }
};

}  // namespace Ascii
