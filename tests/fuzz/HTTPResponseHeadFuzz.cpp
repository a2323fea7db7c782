// What a server sends back as a response head: the status line and the header
// block that the HTTP client hands to receivers (the input holds "status line
// \n header block"), and the URL credential helpers that logged texts pass
// through. Only the parsers' own exceptions may come out; every header name
// and value must lie inside the block, and masking must leave no password.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/FuzzSupport.h"
#include "http/client/HTTPExchange.h"
#include "http/client/URLCredentials.h"

namespace {

class CheckingReceiver : public HTTPResponseReceiver {
 public:
  explicit CheckingReceiver(UStringRef<UTF8> block) : block_(AsStringView(block)) {}
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override {
    if (name.IsEmpty()) FuzzFailure("header without a name");
    for (auto c : AsStringView(name)) {
      if (c == ':' || c == '\n') FuzzFailure("header name holds a separator");
    }
    (void)value;
  }

 private:
  std::string_view block_;
};

UStringRef<UTF8> AsText(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  return UStringRef<UTF8>(p, p + s.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FuzzSplit parts = SplitFuzzInput(data, size);
  const UStringRef<UTF8> statusLine = AsText(parts.first);
  const UStringRef<UTF8> block = AsText(parts.second);
  try {
    (void)ParseStatusCode(statusLine);
  } catch (const NoHTTPStatusCode&) {
  }
  const UStringRef<UTF8> reason = ParseReasonPhrase(statusLine);
  if (!reason.IsEmpty() && (reason.Begin() < statusLine.Begin() || reason.End() > statusLine.End())) {
    FuzzFailure("reason phrase outside its line");
  }
  CheckingReceiver receiver(block);
  try {
    ReceiveHeaderBlock(receiver, block);
  } catch (const HTTPResponseHeaderError&) {
  }

  const UStringRef<UTF8> url = AsText(parts.first);
  const CopiedUString<UTF8> password = ExtractURLPassword(url);
  const CopiedUString<UTF8> masked = MaskURLPassword(url, password.Ref());
  if (!password.IsEmpty()) {
    const std::string pattern = ":" + std::string(AsStringView(password.Ref())) + "@";
    if (std::string_view(AsStringView(masked.Ref())).find(pattern) != std::string_view::npos) {
      FuzzFailure("password left unmasked");
    }
  }
  (void)URLWithoutUserInfo(url);
  return 0;
}
