// Request parameters from outside: a query, a form body and a multipart body
// (the input holds "content type\nbody"), and the redacted URL of a query for
// the logs. No sensitive value may survive redaction.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>

#include "formats/url/URLInfo.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "http/server/CGIParameterMgr.h"
#include "http/server/QueryParameters.h"

namespace {

// Parses one fuzz input with CGIParameterMgr twice, first as a content type with a body streamed
// by BytesReader, then as the query of a URL, and ReadAll walks each result. The same URL is then
// redacted, parsed again and searched for sensitive values. The exceptions caught here count as
// ordinary refusals, while a broken property ends in FuzzFailure.
class BytesReader : public DataReader {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  bool AtEnd() override { return at_ >= bytes_.size(); }
  // Takes the least of the bytes left, the cursor's room and 37: a 100-byte body arrives as 37, 37
  // and 26 if the cursor has room. At the end it adds nothing and does not throw, so callers must
  // ask AtEnd.
  void Read(ByteCursor& cursor) override {
    // Short reads, as from a socket.
    std::size_t n = std::min<std::size_t>({bytes_.size() - at_, static_cast<std::size_t>(cursor.Remaining()), std::size_t{37}});
    std::copy(bytes_.data() + at_, bytes_.data() + at_ + n, cursor.current);
    cursor.current += n;
    at_ += n;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

UStringRef<UTF8> AsText(std::string_view s) { return MakeRef(s); }

void ReadAll(const CGIParameterMgr& p) {
  for (const auto& [key, parameter] : p.Parameters()) {
    if (parameter.values.empty()) FuzzFailure("parameter without values");
    for (const auto& v : parameter.values) {
      if (v.IsEmpty()) FuzzFailure("empty value kept");
    }
    // Caught per parameter, so a repeated or unconvertible value does not keep the later
    // parameters from being read.
    try {
      (void)p.GetFlag(parameter.name.Ref());
      (void)p.GetInt64Or(parameter.name.Ref(), 0);
    } catch (const MoreThanOneURLValue&) {
    } catch (const DebuggableException&) {
    }
  }
  (void)p.QueryText();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FuzzSplit parts = SplitFuzzInput(data, size);

  BytesReader body(parts.second);
  try {
    CGIParameterMgr form(body, AsText(parts.first), 4096);
    ReadAll(form);
  } catch (const InvalidParameterString&) {
  } catch (const HTTPBodyTooLarge&) {
    // A body of exactly 4096 bytes must still be accepted; from 4097 on a refusal is fine.
    if (parts.second.size() <= 4096) FuzzFailure("body within the limit refused");
  }

  // URLInfo borrows this text, so it needs a name that outlives parsed.
  const std::string url = "/p?" + std::string(parts.first);
  const URLInfo parsed(MakeRef(url));
  try {
    CGIParameterMgr query(parsed);
    ReadAll(query);
  } catch (const InvalidParameterString&) {
  } catch (const InvalidPortNumber&) {
  }

  try {
    const CopiedUString<UTF8> logged = RedactURLForLog(parsed);
    const URLInfo loggedURL(logged.Ref());
    if (loggedURL.HasQuery()) {
      for (const QueryParameter& p : ParseQueryParameters(loggedURL.Query())) {
        if (IsSensitiveParameterName(p.name.Ref()) && AsStringView(p.value.Ref()) != RedactedValueText) {
          FuzzFailure("sensitive value left in a logged URL");
        }
      }
    }
  } catch (const InvalidPortNumber&) {
  }
  return 0;
}
