#include "http/tls/TLSCipherConfiguration.h"

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "crypto/setup/CryptoConstants.h"
#include "platform/net/TLSCalls.h"

namespace {

std::vector<std::string_view> SplitElements(std::string_view text) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    std::string_view element = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    const std::size_t first = element.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
      element = std::string_view();
    } else {
      element = element.substr(first, element.find_last_not_of(" \t\r\n") - first + 1);
    }
    elements.push_back(element);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return elements;
}

void AppendElement(std::string& list, bool& any, std::string_view element) {
  if (any) list += ':';
  list.append(element);
  any = true;
}

}  // namespace

CipherSplit SplitCipherConfiguration(UStringRef<UTF8> text) {
  const std::vector<std::string_view> suiteNames = SplitElements(TLS13CipherSuites);
  std::string ciphers;
  std::string suites;
  bool anyCipher = false;
  bool anySuite = false;
  for (std::string_view element : SplitElements(AsStringView(text))) {
    bool isSuite = false;
    for (std::string_view name : suiteNames) {
      if (name == element) {
        isSuite = true;
        break;
      }
    }
    if (isSuite) {
      AppendElement(suites, anySuite, element);
    } else {
      AppendElement(ciphers, anyCipher, element);
    }
  }
  return CipherSplit{CopiedUString<UTF8>(MakeRef<UTF8>(ciphers)), CopiedUString<UTF8>(MakeRef<UTF8>(suites))};
}

std::vector<CopiedUString<UTF8>> CipherNamesOfContext(SSL_CTX* context) {
  std::vector<CopiedUString<UTF8>> names;
  if (context == nullptr) return names;
  std::unique_ptr<SSL, void (*)(SSL*)> connection(SSLNew(context), SSLFree);
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(connection.get());
  if (ciphers == nullptr) return names;
  const int count = sk_SSL_CIPHER_num(ciphers);
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    names.emplace_back(MakeRef<UTF8>(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i))));
  }
  sk_SSL_CIPHER_free(ciphers);
  return names;
}
