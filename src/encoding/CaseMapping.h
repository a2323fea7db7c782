#pragma once
// Full Unicode upper- and lower-casing of UTF-8 text by the converter
// library's root-locale rules. ASCII-only folding, which protocol comparisons
// use, is Ascii::CaseLoweringFilter and friends; this is for text whose case
// matters beyond ASCII (request paths, for one). The result may be longer or
// shorter than the input: U+00DF upper-cases to "SS".
//
//   CopiedUString<UTF8> path = UTF8ToLower(requestPath);
#include <memory>

#include "foundation/text/UString.h"

struct UCaseMap;

// One case-mapping object of the library, for one locale (the empty name is
// the root locale). Not copyable; one thread at a time.
class CaseMapper {
 public:
  // Throws ICUResult naming "ucasemap_open".
  explicit CaseMapper(const char* locale);
  ~CaseMapper();
  CaseMapper(const CaseMapper&) = delete;
  CaseMapper& operator=(const CaseMapper&) = delete;

  // Throw ICUResult naming "ucasemap_utf8ToUpper" / "ucasemap_utf8ToLower".
  [[nodiscard]] CopiedUString<UTF8> ToUpper(UStringRef<UTF8> text) const;
  [[nodiscard]] CopiedUString<UTF8> ToLower(UStringRef<UTF8> text) const;

 private:
  struct Closer {
    void operator()(UCaseMap* m) const;
  };
  std::unique_ptr<UCaseMap, Closer> map_;
};

// Each call makes and drops its own root-locale mapper, so any thread may call.
[[nodiscard]] CopiedUString<UTF8> UTF8ToLower(UStringRef<UTF8> text);
[[nodiscard]] CopiedUString<UTF8> UTF8ToUpper(UStringRef<UTF8> text);
