#include "forwarding/uploads/UploadRequest.h"

#include <string_view>

#include "crypto/digests/HashAlgorithms.h"
#include "foundation/text/AsciiText.h"
#include "foundation/numbers/Numerals.h"
#include "http/server/QueryParameters.h"
#include "platform/locations/FileLocation.h"

namespace {

bool Is(const QueryParameter& p, std::string_view name) {
  return Ascii::EqualIgnoringCase(p.name.Ref(), MakeRef(name));
}

std::uint64_t RequestNumber(std::string_view digits) { return NumeralToUInt64(MakeRef(digits)); }

}  // namespace

UploadRequestValues ParseUploadQuery(UStringRef<UTF8> query) {
  UploadRequestValues v;
  std::uint64_t end = 0;
  const QueryParameterList pairs = ParseQueryParameters(query);
  for (const QueryParameter& p : pairs) {
    const std::string_view value = AsStringView(p.value.Ref());
    if (Is(p, "wwwname")) {
      v.name = p.value;
    } else if (Is(p, "sha1")) {
      if (v.declaredDigest.IsEmpty() || !v.declaredDigest.HasAlgorithm())
        v.declaredDigest = HashValueFromHex(p.value.Ref(), DigestNID::SHA1);
    } else if (Is(p, "sha256")) {
      v.declaredDigest = HashValueFromHex(p.value.Ref(), DigestNID::SHA256);
    } else if (Is(p, "range")) {
      const std::size_t first = value.find(',');
      if (first == std::string_view::npos) throw PostFileException(10, "invalid range specification (first comma not found)");
      const std::size_t second = value.find(',', first + 1);
      if (second == std::string_view::npos)
        throw PostFileException(10, "invalid range specification (second comma not found)");
      v.start = RequestNumber(value.substr(0, first));
      end = RequestNumber(value.substr(first + 1, second - first - 1));
      v.total = RequestNumber(value.substr(second + 1));
    } else if (Is(p, "chunkrange")) {
      const std::size_t comma = value.find(',');
      if (comma == std::string_view::npos) throw PostFileException(10, "invalid range specification (comma not found)");
      v.start = RequestNumber(value.substr(0, comma));
      end = RequestNumber(value.substr(comma + 1));
    } else if (Is(p, "totalsize")) {
      v.total = RequestNumber(value);
    } else if (Is(p, "tag")) {
      v.tag = p.value;
    } else if (Is(p, "protocolVersion")) {
      v.protocolVersion = NumeralToUInt32(p.value.Ref());
    }
  }
  if (!pairs.empty()) {
    if (v.start > end) throw PostFileException(10, "invalid range value (start > end)");
    // end + 1 cannot wrap for a range that ends within a declared total
    // (checked before storing); an end of 2^64-1 is refused there too.
    v.endExclusive = end + 1;
    if (v.endExclusive == 0) throw PostFileException(10, "invalid range value (end beyond total size)");
  }
  return v;
}

void CheckUploadParameters(const UploadRequestValues& values) {
  const CopiedUString<UTF8> hex = values.declaredDigest.ToHexString();
  if (hex.IsEmpty()) throw PostFileException(12, "no hash value specified");
  const std::string_view text = AsStringView(hex.Ref());
  if (text.find_first_of("./\\:") != std::string_view::npos)
    throw PostFileException(12, "the hash value contained a character which is not allowed.");
  if (values.total == 0)
    throw PostFileException(12, "total size of file cannot be 0 (possibly invalid or missing range value)");
  if (values.endExclusive > values.total) throw PostFileException(10, "invalid range value (end beyond total size)");
}

void CheckConsoleUploadName(UStringRef<UTF8> name) {
  if (!FileLocation::IsSafeFileName(name))
    throw PostFileException(12, "the file name contained a character which is not allowed.");
  // No file system takes a longer name: refused before the first chunk is
  // stored, not when the finished upload cannot be given its name.
  if (name.Length() > MaxConsoleUploadNameBytes)
    throw PostFileException(12, "the file name is longer than 255 bytes.");
}
