// What a client sends a manual certificate request: the Basic credential of
// its "Authorization" header and the query of its URL, and the one-time
// passwords file matched against the password it names. A used password must
// leave no line equal to it, and every other line must stay, in order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/url/URLInfo.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "forwarding/upstream/CertificateRequestOptions.h"
#include "forwarding/upstream/PasswordProtectedRequestHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Credential, then (after the first NUL) the passwords file.
  const std::size_t split = input.find('\0');
  const std::string_view credential = input.substr(0, split);
  const std::string_view file = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const auto decoded = DecodeBasicCredentials(MakeRef(credential));
  const std::string password = decoded ? std::string(AsStringView(decoded->second.Ref())) : std::string(credential);
  std::string rest;
  const bool matched = RemovePasswordLines(file, password, rest);
  if (matched && password.empty()) FuzzFailure("an empty password matched");
  std::string_view remaining = rest;
  std::string_view original = file;
  while (!remaining.empty()) {
    const std::size_t end = remaining.find('\n');
    if (end == std::string_view::npos) FuzzFailure("a kept line lost its LF");
    const std::string_view line = remaining.substr(0, end);
    remaining.remove_prefix(end + 1);
    if (!password.empty() && line == password) FuzzFailure("a used password stayed");
    // The kept line is the next original line that is not the password.
    for (;;) {
      if (original.empty()) FuzzFailure("a line appeared from nowhere");
      const std::size_t at = original.find('\n');
      const std::string_view next = original.substr(0, at);
      original = at == std::string_view::npos ? std::string_view() : original.substr(at + 1);
      if (next == line) break;
      if (next != password) FuzzFailure("a line other than the password was dropped");
    }
  }

  try {
    // URLInfo borrows its text.
    const std::string text = "http://relay/key-exchange?" + std::string(credential);
    const URLInfo url(MakeRef(text));
    const CertificateRequestOptions options = ReadKeyExchangeOptions(url, false);
    if (options.kind != CertificateRequestKind::KeyExchange && options.kind != CertificateRequestKind::BulkExchange)
      FuzzFailure("unknown exchange kind");
  } catch (const DebuggableException&) {
    // A malformed query is refused, never misread.
  }
  return 0;
}
