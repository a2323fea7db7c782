#pragma once
// HTTPConnectionSettings: credentials and client TLS material held by the
// upload manager for its transfers to the parent. The relay builds it with
// its defaults and no request path changes it. Passwords and the token are
// never logged.
#include <openssl/types.h>

#include <cstdint>
#include <memory>

#include "foundation/text/UString.h"

// The client's TLS identity: a key, three certificates and a trust store,
// each shared with whoever else holds the object (the library counts
// references), and four flags.
struct ClientTLSMaterial {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> certificate;
  std::shared_ptr<X509> caCertificate;
  std::shared_ptr<X509> chainCertificate;
  std::shared_ptr<X509_STORE> store;
  std::uint8_t flags[4] = {0, 0, 0, 0};

  // Drops the store, the certificates in reverse order, then the key.
  void Release() noexcept;
};

struct HTTPConnectionSettings {
  CopiedUString<UTF8> proxyUser;
  CopiedUString<UTF8> proxyPassword;
  CopiedUString<UTF8> thirdText;
  CopiedUString<UTF8> serverUser;
  CopiedUString<UTF8> serverPassword;
  CopiedUString<UTF8> sixthText;
  std::uint16_t number = 0;
  std::uint8_t flag1 = 0;
  std::uint8_t flag2 = 0;
  std::uint8_t flag3 = 0;
  ClientTLSMaterial tlsMaterial;
  std::int32_t signedNumber = 0;
  CopiedUString<UTF8> schemeName{MakeRef("None")};
  CopiedUString<UTF8> token;
  CopiedUString<UTF8> derivedText;

  HTTPConnectionSettings() = default;
  ~HTTPConnectionSettings() { tlsMaterial.Release(); }
  HTTPConnectionSettings(const HTTPConnectionSettings&) = delete;
  HTTPConnectionSettings& operator=(const HTTPConnectionSettings&) = delete;
};
