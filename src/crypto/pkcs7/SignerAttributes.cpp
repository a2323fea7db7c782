/*
 * Builds the intended-site attribute, reads it and the action authorization back from a signer
 * info, and turns what it reads into a pass or an exception. No signature is verified here: the
 * values are simply what the signer info carries.
 */
#include "crypto/pkcs7/SignerAttributes.h"

#include <openssl/asn1.h>
#include <openssl/pkcs7.h>

#include <cstring>

#include "crypto/x509/PrivateObjects.h"
#include "foundation/errors/CaughtException.h"

void CheckIntendedSite(PKCS7_SIGNER_INFO* signerInfo, std::string_view expected, bool required) {
  RegisterExceptionCatchersFor<IntendedSiteNotPresent>();
  RegisterExceptionCatchersFor<IntendedSiteDoesNotMatch>();
  if (signerInfo == nullptr) throw GetVLTIntendedSiteFailed();
  const ASN1_TYPE* value = PKCS7_get_signed_attribute(signerInfo, VLTIntendedSiteNID());
  // The value is a union, so its type is tested before the string pointer is read from it.
  if (value != nullptr && value->type == V_ASN1_OCTET_STRING && value->value.octet_string != nullptr &&
      ASN1_STRING_length(value->value.octet_string) > 0) {
    const ASN1_OCTET_STRING* named = value->value.octet_string;
    const auto length = static_cast<std::size_t>(ASN1_STRING_length(named));
    // Lengths are compared first because memcmp reads that many bytes on both sides.
    if (length == expected.size() && std::memcmp(ASN1_STRING_get0_data(named), expected.data(), length) == 0) return;
    throw IntendedSiteDoesNotMatch();
  }
  if (required) throw IntendedSiteNotPresent();
}

X509AttributePtr MakeIntendedSiteAttribute(std::string_view siteName) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(siteName.data());
  return MakeOctetStringAttributeFromBytes(VLTIntendedSiteNID(), ByteRange(bytes, bytes + siteName.size()));
}

bool GetVLTActionAuthorization(PKCS7_SIGNER_INFO* signerInfo, bool defaultValue) {
  if (signerInfo == nullptr) throw GetVLTActionAuthorizationFailed();
  const ASN1_TYPE* value = PKCS7_get_signed_attribute(signerInfo, VLTActionAuthorizedNID());
  if (value == nullptr || value->type != V_ASN1_BOOLEAN) return defaultValue;
  return value->value.boolean != 0;
}

void CheckActionAuthorized(PKCS7_SIGNER_INFO* signerInfo, bool required) {
  RegisterExceptionCatchersFor<ActionAuthorizationDenied>();
  // Passing !required as the default makes an absent attribute read as false when it is required
  // and as true otherwise; an attribute that is present and false throws either way.
  if (!GetVLTActionAuthorization(signerInfo, !required)) throw ActionAuthorizationDenied();
}
