#pragma once
// The two private markers of certificates and signatures:
// - the custom-CA marker, an INTEGER certificate extension ("VLT Used Custom
//   Certificate Authority"): a client certificate from a custom CA carries it
//   with a value other than 0;
// - the action-authorized marker, a BOOLEAN authenticated attribute of a
//   signer ("VLT Action Authorized"): false refuses the signer where action
//   authorization is required.
//
//   if (ReadCustomCAMarker(certificate) != 0) ...          // from a custom CA
//   X509AttributePtr denied = MakeActionAuthorizedAttribute(false);
//
// The relay only reads them; the makers serve tools and tests.
#include <openssl/types.h>

#include <cstdint>

#include "crypto/x509/X509Attributes.h"

// The marker's NID; registers its extension type with the library on the
// first call (RegisterX509ExtensionType_Failed, retried by the next call).
int GetCustomCAMarkerNID();
// The marker's value; 0 without a certificate, without the marker, or with a
// value outside 0 to 4294967295 or not decodable.
std::uint32_t ReadCustomCAMarker(X509* certificate) noexcept;
// Appends the marker with the value 1, not critical.
void AddCustomCAMarker(X509* certificate);
// The attribute with one BOOLEAN value (0xFF true, 0x00 false).
X509AttributePtr MakeActionAuthorizedAttribute(bool authorized);
