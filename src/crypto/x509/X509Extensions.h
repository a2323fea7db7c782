#pragma once
// Certificate and revocation-list extensions: owning them, copying them,
// encoding values into them, and registering the methods of the system's
// own extension types with the library.
//
//   X509ExtensionPtr usage = MakeKeyUsageExtension((1u << 0) | (1u << 5));  // digitalSignature, keyCertSign
//   AddCertificateExtension(cert, usage.get());
#include <openssl/types.h>

struct v3_ext_method;
typedef struct v3_ext_method X509V3_EXT_METHOD;
typedef struct X509_extension_st X509_EXTENSION;

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/setup/CryptoOwners.h"
#include "crypto/setup/OpenSSLError.h"
#include "crypto/x509/X509Attributes.h"
#include "foundation/text/UString.h"

VLT_DECLARE_EXCEPTION(RegisterX509ExtensionType_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(MakeX509Extension_Failed, OpenSSLError);

// X509ExtensionPtr, its deleter and DuplicateX509Extension_Failed come with
// the extension stacks (X509Attributes.h).

// Adds the method (its NID filled in by the caller) to the library's
// extension table and returns the NID. The method must live as long as the
// process.
int RegisterX509ExtensionType(const X509V3_EXT_METHOD* method);
X509ExtensionPtr DuplicateX509Extension(const X509_EXTENSION* extension);
// Encodes the value with the method registered for the NID.
X509ExtensionPtr MakeX509Extension(int nid, bool critical, void* value);
// Authority key identifier (NID 90), not critical.
X509ExtensionPtr MakeAuthorityKeyIDExtension(AUTHORITY_KEYID* identifier);
// Key usage (NID 83), critical: bit n of the mask is key-usage bit n
// (0 digitalSignature, 5 keyCertSign, 6 cRLSign).
X509ExtensionPtr MakeKeyUsageExtension(std::uint64_t mask);
// Subject alternative names (NID 85), not critical, one DNS entry per text.
X509ExtensionPtr MakeDNSNameExtension(UStringRef<UTF8> name);
X509ExtensionPtr MakeDNSNamesExtension(const std::vector<CopiedUString<UTF8>>& names);
