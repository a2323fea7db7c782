#pragma once
// Signed output: a detached PKCS#7 signature over content whose digests are
// known, the S/MIME multipart/signed message that carries content and
// signature, and certificate stacks as PEM text.
//
//   HashSet digests(HashAlgorithmSet(DigestNID::SHA256, DigestNID::SHA384));
//   digests.ReceiveAll(content);
//   PKCS7Ptr signature = MakeDetachedSignedMessage({{cert, digests.Algorithms()}}, key, digests, extra);
//   WriteSMIMESignedMessage(out, ByteRange(content), signature.get(), digests.Algorithms());
//
// The message's own lines end in CR LF; the base64 lines of the signature end
// in a lone LF (the library's encoder), as S/MIME readers accept.
#include <openssl/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "crypto/setup/CryptoOwners.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/HashValue.h"
#include "crypto/x509/PEMText.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "platform/locations/FileLocation.h"

struct SMIMESigner {
  X509* certificate = nullptr;
  HashAlgorithmSet digests;
};

// "SHA1", "SHA256", "SHA384" for those digests of the set, in that order,
// joined by ","; other digests are left out.
std::string SMIMEMicAlgText(const HashAlgorithmSet& digests);
// The DER of the object, base64 in lines of 64 characters, into the receiver
// (neither begun nor ended here).
void WritePKCS7Base64(DataReceiver& receiver, PKCS7* message);
// One whole message between the receiver's Begin and End; a new random
// boundary each time. The content is the first body part as it is, its own
// header lines included.
void WriteSMIMESignedMessage(DataReceiver& receiver, ByteRange content, PKCS7* signature,
                             const HashAlgorithmSet& digests);

// The digests any of the signers uses.
HashAlgorithmSet UnionOfSignerDigests(const std::vector<SMIMESigner>& signers);

// A detached signedData with one signer info per signer and digest, each
// over content type, signing time, the content's digest (from `content`,
// which must hold every digest named) and, when `intendedSite` is not empty,
// the site the content is meant for. A signer with several digests binds
// its parallel signer infos with multiple-signatures attributes. The signer
// certificates and `extra` (may be null) are carried unless `omitCertificates`.
PKCS7Ptr MakeDetachedSignedMessage(const std::vector<SMIMESigner>& signers, EVP_PKEY* key, HashSet& content,
                                   stack_st_X509* extra, std::string_view intendedSite = {},
                                   bool omitCertificates = false);

// One signer info over content type, signing time (now), the digest value
// and, when not empty, the intended site, signed with `key` and `digestNID`.
void AddSignerWithAttributes(PKCS7* message, X509* certificate, EVP_PKEY* key, const OpenSSLHashValue& digestValue,
                             std::int32_t digestNID, std::string_view intendedSite);

// Signs the content file for every signer (each digest of each signer read
// in one pass over the file) and writes the S/MIME message to `output` with
// the library's own writer: the content streamed from the file unchanged,
// the signature detached, the revocation list (may be null) added.
void WriteSMIMEFile(const FileLocation& contentFile, const FileLocation& output,
                    const std::vector<SMIMESigner>& signers, EVP_PKEY* key, stack_st_X509* extra, X509_CRL* crl,
                    bool omitCertificates = false);
