#pragma once
// The system's own object identifiers, under the product's private arc
// 1.3.6.1.4.1.1726455 (and the old arc 1.3.6.1.4.1.105.47.119 and the
// experimental arc 1.3.6.1.3.42). The crypto library knows none of them: each
// accessor creates its object and adds it to the library's tables on its
// first call, and returns the same NID ever after.
//
//   X509_get_ext_d2i(certificate, VLTClientCertificateVersionNID(), nullptr, nullptr);
//
// After the first call an accessor answers without taking a lock.
#include <cstdint>

#include "crypto/setup/CryptoOwners.h"
#include "crypto/setup/OpenSSLError.h"
#include "foundation/errors/Exceptions.h"

// The library could not create the object; final for the process.
VLT_DECLARE_EXCEPTION(ASN1_OBJECT_createFailed, OpenSSLError);
// The library refused to add the object to its tables; the next call tries again.
VLT_DECLARE_EXCEPTION(AddObjectToOpenSSLTablesFailed, DebuggableException);

// Adds the object to the library's tables unless the registry holds it
// already, and returns its NID. The object must live as long as the process.
std::int32_t AddObjectToOpenSSLTables(ASN1_OBJECT* object);
// Forgets the registry's entries; the next accessor call adds its object again.
void ClearPrivateObjectRegistry();

std::int32_t VLTIndirectRevocationListNID();           // private .4, CRL extension
std::int32_t VLTActionAuthorizedNID();                 // private .5, signed attribute (BOOLEAN)
std::int32_t VLTRoleNID();                             // private .6, parent of the two roles
std::int32_t VLTCustomSiteOwnerNID();                  // private .6.1, certificate extension
std::int32_t VLTCustomSiteUserNID();                   // private .6.2, certificate extension
std::int32_t VLTCRLSupportingCertificatesNID();        // private .7, CRL extension
std::int32_t VLTIntendedSiteNID();                     // private .9, signed attribute (OCTET STRING)
std::int32_t VLTClientCertificateVersionNID();         // private .13, certificate extension (INTEGER)
std::int32_t VLTUsedCustomCertificateAuthorityNID();   // private .14, certificate extension (INTEGER)
std::int32_t VLTQuillonMTLSClaimNID();                 // private .15
std::int32_t VLTQuillonMTLSSourceClaimNID();           // private .15.1
std::int32_t VLTOperatorCapabilitiesNID();             // private .2
std::int32_t VLTOperatorCapabilitiesOldArcNID();       // old .2
std::int32_t VeltroArcNID();                           // the private arc
std::int32_t VeltroOldArcNID();                        // the old arc
std::int32_t VeltroExperimentalArcNID();               // the experimental arc
