#pragma once
// The system's own signed attributes of a signer info, and the checks the
// site content policies run on them before a signer is judged:
//
// - intended site (OCTET STRING): the site name the signer meant the content
//   for. Content signed for one site must not pass as another site's.
// - action authorized (BOOLEAN): whether the signer may publish actions.
//
//   CheckIntendedSite(signerInfo, MakeRef("CustomSite_Sales"), false);
//   CheckActionAuthorized(signerInfo, false);
//
// Each check throws its own exception; the exception classes that leave a
// check have their catchers registered first, so a signature refusal keeps
// its class when the signature layer captures it.
#include <openssl/types.h>

#include <string_view>

#include "crypto/x509/X509Attributes.h"
#include "foundation/errors/Exceptions.h"

typedef struct pkcs7_signer_info_st PKCS7_SIGNER_INFO;

// No signer info was given.
VLT_DECLARE_EXCEPTION(GetVLTIntendedSiteFailed, DebuggableException);
// The attribute is required but the signer info does not carry it.
VLT_DECLARE_EXCEPTION(IntendedSiteNotPresent, DebuggableException);
// The attribute names another site.
VLT_DECLARE_EXCEPTION(IntendedSiteDoesNotMatch, DebuggableException);
// No signer info was given.
VLT_DECLARE_EXCEPTION(GetVLTActionAuthorizationFailed, DebuggableException);
// The signer is not authorized to publish actions.
VLT_DECLARE_EXCEPTION(ActionAuthorizationDenied, DebuggableException);

// Returns when the intended-site attribute names `expected` byte for byte.
// An attribute that is present as a non-empty OCTET STRING and names another
// site fails with IntendedSiteDoesNotMatch whatever `required` says; an
// absent one (or one of another type, or empty) fails with
// IntendedSiteNotPresent only when `required`.
void CheckIntendedSite(PKCS7_SIGNER_INFO* signerInfo, std::string_view expected, bool required);
// The signed attribute that names the site, for signing code.
X509AttributePtr MakeIntendedSiteAttribute(std::string_view siteName);

// The BOOLEAN value of the action-authorized attribute (non-zero is true);
// `defaultValue` when it is absent or of another type.
bool GetVLTActionAuthorization(PKCS7_SIGNER_INFO* signerInfo, bool defaultValue);
// ActionAuthorizationDenied when the attribute is false, or absent while
// `required`.
void CheckActionAuthorized(PKCS7_SIGNER_INFO* signerInfo, bool required);
