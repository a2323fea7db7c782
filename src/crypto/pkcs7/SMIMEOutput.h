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
#include <vector>

#include "crypto/setup/CryptoOwners.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/HashValue.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"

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

// A detached signedData with one signer info per signer and digest, each
// over content type, signing time and the content's digest (from `content`,
// which must hold every digest named). A signer with several digests binds
// its parallel signer infos with multiple-signatures attributes. The signer
// certificates and `extra` (may be null) are carried unless `omitCertificates`.
PKCS7Ptr MakeDetachedSignedMessage(const std::vector<SMIMESigner>& signers, EVP_PKEY* key, HashSet& content,
                                   stack_st_X509* extra, bool omitCertificates = false);

// PEM of the certificates at positions [first, last) (first < 0: 0; last < 0
// or beyond the end: the end), each followed by an empty line.
// OpenSSLNotInitialized before the crypto set-up.
std::string CertificatesToPEMText(stack_st_X509* certificates, int first, int last);
