#include "encoding/CaseMapping.h"

#include <unicode/ucasemap.h>

#include <climits>

#include "encoding/ICUResult.h"

namespace {

using MapCall = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

CopiedUString<UTF8> Map(const UCaseMap* map, UStringRef<UTF8> text, MapCall call, const char* function) {
  if (text.IsEmpty()) return CopiedUString<UTF8>();
  // Lengths handed to the library are 32-bit; longer texts are refused.
  if (text.Length() > static_cast<std::uint64_t>(INT32_MAX)) throw ICUResult(U_INPUT_TOO_LONG_ERROR, function);
  const auto n = static_cast<std::int32_t>(text.Length());
  auto src = reinterpret_cast<const char*>(text.Begin());
  // Most mappings keep the length, so the first buffer usually fits.
  AutoUString<UTF8> out(AutoUString<UTF8>::SizedTag{}, 0, text.Length());
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t length =
      call(map, reinterpret_cast<char*>(out.Data()), static_cast<std::int32_t>(out.Capacity()), src, n, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out = AutoUString<UTF8>(AutoUString<UTF8>::SizedTag{}, 0, static_cast<std::uint64_t>(length));
    err = U_ZERO_ERROR;
    length = call(map, reinterpret_cast<char*>(out.Data()), static_cast<std::int32_t>(out.Capacity()), src, n, &err);
  }
  if (U_FAILURE(err)) throw ICUResult(err, function);
  out.SetEnd(out.Data() + length);
  return CopiedUString<UTF8>(std::move(out));
}

}  // namespace

void CaseMapper::Closer::operator()(UCaseMap* m) const { ucasemap_close(m); }

CaseMapper::CaseMapper(const char* locale) {
  UErrorCode err = U_ZERO_ERROR;
  map_.reset(ucasemap_open(locale, 0, &err));
  if (U_FAILURE(err)) throw ICUResult(err, "ucasemap_open");
}

CaseMapper::~CaseMapper() = default;

CopiedUString<UTF8> CaseMapper::ToUpper(UStringRef<UTF8> text) const {
  return Map(map_.get(), text, ucasemap_utf8ToUpper, "ucasemap_utf8ToUpper");
}

CopiedUString<UTF8> CaseMapper::ToLower(UStringRef<UTF8> text) const {
  return Map(map_.get(), text, ucasemap_utf8ToLower, "ucasemap_utf8ToLower");
}

CopiedUString<UTF8> UTF8ToLower(UStringRef<UTF8> text) { return CaseMapper("").ToLower(text); }

CopiedUString<UTF8> UTF8ToUpper(UStringRef<UTF8> text) { return CaseMapper("").ToUpper(text); }
