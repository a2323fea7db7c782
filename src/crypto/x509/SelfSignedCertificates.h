#pragma once
// A certificate that vouches only for itself, with a new key: what the HTTP
// server presents on its TLS port when no certificate was installed for it,
// so that clients which ignore the server's identity can still encrypt.
//
//   KeyAndCertificate own = MakeSelfSignedCertificate(MakeRef("Veltro Server"));
//   MakeServerContext(own.certificate.get(), own.key.get(), ...);
//
// The 4096-bit key takes seconds to generate: not for a thread that serves.
#include "crypto/setup/CryptoOwners.h"
#include "foundation/text/UStringRef.h"

struct KeyAndCertificate {
  EVPKeyPtr key;
  X509Ptr certificate;
};

// A new 4096-bit RSA key and a certificate for it: subject and issuer one
// common name, a random 64-bit serial number, valid from now for ten years of
// 365 days, signed with SHA-256. The crypto wrappers' exceptions on failure
// (CreatePrivateKeyFailed, RandomSerialNumberFailed, SignX509_Failed, ...).
KeyAndCertificate MakeSelfSignedCertificate(UStringRef<UTF8> commonName);
