#include "crypto/x509/X509Extensions.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <limits>

#include "foundation/text/LocaleText.h"

namespace {

constexpr int kAuthorityKeyIdentifierNID = NID_authority_key_identifier;  // 90
constexpr int kKeyUsageNID = NID_key_usage;                                // 83
constexpr int kExtensionSubjectAltNameNID = NID_subject_alt_name;                  // 85

struct FreeExtensionGeneralNames {
  void operator()(GENERAL_NAMES* names) const noexcept { GENERAL_NAMES_free(names); }
};

}  // namespace

int RegisterX509ExtensionType(const X509V3_EXT_METHOD* method) {
  if (X509V3_EXT_add(const_cast<X509V3_EXT_METHOD*>(method)) == 0) throw RegisterX509ExtensionType_Failed();
  return method->ext_nid;
}

X509ExtensionPtr DuplicateX509Extension(const X509_EXTENSION* extension) {
  X509ExtensionPtr copy(X509_EXTENSION_dup(extension));
  if (!copy) throw DuplicateX509Extension_Failed();
  return copy;
}

X509ExtensionPtr MakeX509Extension(int nid, bool critical, void* value) {
  X509ExtensionPtr extension(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  if (!extension) {
    // The failure is told by the throw: left queued, OpenSSL's reason would
    // be taken for the failure of whatever this thread asks of it next.
    ERR_clear_error();
    throw MakeX509Extension_Failed();
  }
  return extension;
}

X509ExtensionPtr MakeAuthorityKeyIDExtension(AUTHORITY_KEYID* identifier) {
  return MakeX509Extension(kAuthorityKeyIdentifierNID, false, identifier);
}

X509ExtensionPtr MakeKeyUsageExtension(std::uint64_t mask) {
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  if (bits == nullptr) throw MakeX509Extension_Failed();
  std::unique_ptr<ASN1_BIT_STRING, void (*)(ASN1_BIT_STRING*)> owner(bits, ASN1_BIT_STRING_free);
  for (int n = 63; n >= 0; --n) {
    if ((mask >> n) & 1U) {
      if (ASN1_BIT_STRING_set_bit(bits, n, 1) == 0) throw MakeX509Extension_Failed();
    }
  }
  return MakeX509Extension(kKeyUsageNID, true, bits);
}

X509ExtensionPtr MakeDNSNameExtension(UStringRef<UTF8> name) {
  return MakeDNSNamesExtension({CopiedUString<UTF8>(name)});
}

X509ExtensionPtr MakeDNSNamesExtension(const std::vector<CopiedUString<UTF8>>& names) {
  std::unique_ptr<GENERAL_NAMES, FreeExtensionGeneralNames> list(GENERAL_NAMES_new());
  if (!list) throw MakeX509Extension_Failed();
  for (const auto& text : names) {
    CopiedUString<Local8Bit> local;
    try {
      local = UTF8ToLocal8Bit(text.Ref());
    } catch (...) {
      throw MakeX509Extension_Failed();
    }
    if (local.Length() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) throw MakeX509Extension_Failed();
    ASN1_IA5STRING* string = ASN1_IA5STRING_new();
    if (string == nullptr) throw MakeX509Extension_Failed();
    if (ASN1_STRING_set(string, local.Ref().Begin(), static_cast<int>(local.Length())) == 0) {
      ASN1_IA5STRING_free(string);
      throw MakeX509Extension_Failed();
    }
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (entry == nullptr) {
      ASN1_IA5STRING_free(string);
      throw MakeX509Extension_Failed();
    }
    GENERAL_NAME_set0_value(entry, GEN_DNS, string);
    if (sk_GENERAL_NAME_push(list.get(), entry) <= 0) {
      GENERAL_NAME_free(entry);
      throw MakeX509Extension_Failed();
    }
  }
  return MakeX509Extension(kExtensionSubjectAltNameNID, false, list.get());
}
