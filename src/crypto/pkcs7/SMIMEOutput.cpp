/*
 * Builds detached PKCS#7 signatures with signed attributes and wraps them in S/MIME messages.
 * MakeDetachedSignedMessage turns digests computed beforehand into signer infos, so it never sees
 * the content itself. One path then writes the multipart/signed text by hand around a content
 * range; the other, WriteSMIMEFile, hashes a file, builds the message and leaves the writing to
 * OpenSSL. On the first path the caller has to digest exactly the bytes it later passes as
 * content.
 */
#include "crypto/pkcs7/SMIMEOutput.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <map>

#include "crypto/x509/ASN1Values.h"
#include "crypto/setup/BIO.h"
#include "crypto/x509/Certificates.h"
#include "crypto/setup/CryptoSetup.h"
#include "crypto/pkcs7/MultipleSignatures.h"
#include "crypto/pkcs7/PKCS7Objects.h"
#include "crypto/setup/RandomNumbers.h"
#include "crypto/pkcs7/SignerAttributes.h"
#include "crypto/pkcs7/SignerInfos.h"
#include "crypto/digests/FileDigests.h"
#include "crypto/x509/X509Attributes.h"
#include "foundation/streams/Codecs.h"

namespace {

void PutText(DataReceiver& receiver, std::string_view text) {
  receiver.ReceiveRange(reinterpret_cast<const std::uint8_t*>(text.data()),
                        reinterpret_cast<const std::uint8_t*>(text.data() + text.size()));
}

// 16 random bytes become 32 hex digits, 36 characters with the dashes, which stays below MIME's
// limit of 70. Randomness alone keeps the boundary from turning up in the content, which is not
// searched for it.
std::string NewBoundary() {
  const std::vector<std::uint8_t> bytes = RandomBytes(16);
  std::string hex = HexEncode(ByteRange(bytes.data(), bytes.data() + bytes.size()));
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "----" + hex;
}

// Fills a throwaway signer info to learn which algorithm OpenSSL records for this key and digest.
// The algorithm pointer belongs to probe, so the NID is read while probe is alive.
int SignatureAlgorithmNID(X509* certificate, EVP_PKEY* key, const EVP_MD* digest) {
  PKCS7SignerInfoPtr probe = NewSignerInfo(certificate, key, digest);
  X509_ALGOR* signature = nullptr;
  PKCS7_SIGNER_INFO_get0_algs(probe.get(), nullptr, nullptr, &signature);
  return OBJ_obj2nid(signature->algorithm);
}

}  // namespace

std::string SMIMEMicAlgText(const HashAlgorithmSet& digests) {
  std::string text;
  for (const int nid : {DigestNID::SHA1, DigestNID::SHA256, DigestNID::SHA384}) {
    if (!digests.Contains(nid)) continue;
    if (!text.empty()) text += ",";
    text += OBJ_nid2sn(nid);
  }
  return text;
}

void WritePKCS7Base64(DataReceiver& receiver, PKCS7* message) {
  BIOChainPtr chain(NewBIO(BIO_f_base64()).release());
  PushBIO(chain.get(), NewDataWriterBIO(receiver));
  if (i2d_PKCS7_bio(chain.get(), message) <= 0) throw WritePKCS7Failed();
  // The encoder holds back bytes that do not fill a line until it is flushed. Of 100 bytes of DER,
  // 48 + 48 go out as two full lines, and the last 4 become 8 padded characters here.
  FlushBIO(chain.get());
}

void WriteSMIMESignedMessage(DataReceiver& receiver, ByteRange content, PKCS7* signature,
                             const HashAlgorithmSet& digests) {
  // Everything that can fail before a byte is out.
  const std::string boundary = NewBoundary();
  const std::string micalg = SMIMEMicAlgText(digests);
  receiver.Begin();
  PutText(receiver, "MIME-Version: 1.0\r\n");
  PutText(receiver, "Content-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; micalg=\"" + micalg +
                    "\"; boundary=\"" + boundary + "\"\r\n\r\n");
  PutText(receiver, "This is an S/MIME signed message\r\n");
  PutText(receiver, "\r\n--" + boundary + "\r\n");
  receiver.ReceiveRange(content.begin, content.end);
  // In MIME the CR LF before the dashes belongs to the delimiter, not to the content, so the
  // signed bytes stay as given even when they do not end in a line break.
  PutText(receiver, "\r\n--" + boundary + "\r\n");
  PutText(receiver, "Content-Type: application/x-pkcs7-signature; name=\"smime.p7s\"\r\n");
  PutText(receiver, "Content-Transfer-Encoding: base64\r\n");
  PutText(receiver, "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n");
  PutText(receiver, "\r\n");
  WritePKCS7Base64(receiver, signature);
  PutText(receiver, "\r\n--" + boundary + "--\r\n");
  receiver.End();
}

HashAlgorithmSet UnionOfSignerDigests(const std::vector<SMIMESigner>& signers) {
  HashAlgorithmSet all;
  for (const SMIMESigner& signer : signers) all.UnionWith(signer.digests);
  return all;
}

namespace {

X509AttributeStackPtr SMIMESignedAttributes(const OpenSSLHashValue& digestValue, std::string_view intendedSite) {
  ASN1TimePtr now = ASN1TimeNow();
  X509AttributeStackPtr attributes = MakeSignedAttributes(NID_pkcs7_data, now, digestValue);
  if (!intendedSite.empty()) {
    X509AttributePtr site = MakeIntendedSiteAttribute(intendedSite);
    PushX509Attribute(attributes.get(), site);
  }
  return attributes;
}

}  // namespace

// Adds one signer info on its own, without a multiple-signatures attribute. The digest value has
// to come from the digestNID algorithm; nothing here compares the two.
void AddSignerWithAttributes(PKCS7* message, X509* certificate, EVP_PKEY* key, const OpenSSLHashValue& digestValue,
                             std::int32_t digestNID, std::string_view intendedSite) {
  PKCS7SignerInfoPtr signerInfo = MakeSignerInfoWithSignedAttributes(SMIMESignedAttributes(digestValue, intendedSite),
                                                                     certificate, key, DigestForNID(digestNID));
  PKCS7AddSigner(message, signerInfo);
}

// One key signs for every signer, so each certificate has to belong to it; NewSignerInfo checks
// that. For each signer the attribute stacks are built, then the bindings between them, and only
// then is each stack completed and signed. A throw drops the unfinished message.
PKCS7Ptr MakeDetachedSignedMessage(const std::vector<SMIMESigner>& signers, EVP_PKEY* key, HashSet& content,
                                   stack_st_X509* extra, std::string_view intendedSite, bool omitCertificates) {
  CheckOpenSSLInitialized();
  for (const SMIMESigner& signer : signers) {
    EVPKeyPtr publicKey(X509_get_pubkey(signer.certificate));
    if (!publicKey) throw ExceptionPL(MakeRef("Could not find public keys in signing certificate."));
  }
  PKCS7Ptr message = CreatePKCS7();
  // Setting the type creates the signed-data body that holds the content, and detaching acts on
  // that content, so these three calls keep their order.
  PKCS7SetType(message.get(), kPKCS7SignedNID);
  PKCS7ContentNew(message.get(), NID_pkcs7_data);
  PKCS7SetDetached(message.get(), true);
  for (const SMIMESigner& signer : signers) {
    // The attributes of every digest first: the multiple-signatures
    // attribute of one signer info digests its siblings' attributes.
    std::map<int, X509AttributeStackPtr> attributes;
    for (const int nid : signer.digests) {
      OpenSSLHashReceiver* digest = content.Find(nid);
      VLT_REQUIRE(digest != nullptr);
      attributes[nid] = SMIMESignedAttributes(digest->GetHashValue(), intendedSite);
    }
    std::map<int, std::vector<X509AttributePtr>> bindings;
    if (attributes.size() > 1) {
      // With SHA-256 and SHA-384, the SHA-256 info gets a record with the SHA-256 hash of the
      // SHA-384 info's attributes, and the reverse. Three digests give six records, two per info.
      // The records wait in bindings until every hash is taken, since pushing them changes the
      // stacks being hashed.
      for (const auto& [nid, own] : attributes) {
        for (const auto& [siblingNID, sibling] : attributes) {
          if (siblingNID == nid) continue;
          HashSet siblingHash;
          HashSignedAttributesWithoutMultipleSignatures(sibling.get(), siblingHash, HashAlgorithmSet(nid));
          const MultipleSignatures record = MakeMultipleSignatures(
              siblingHash.Find(nid)->GetHashValue(), siblingNID,
              SignatureAlgorithmNID(signer.certificate, key, DigestForNID(siblingNID)));
          bindings[nid].push_back(MakeMultipleSignaturesAttribute(record));
        }
      }
    }
    for (auto& [nid, own] : attributes) {
      // Has to come before signing, as the signature covers the whole stack. With a single digest,
      // bindings[nid] is an empty vector and nothing is added.
      for (X509AttributePtr& binding : bindings[nid]) PushX509Attribute(own.get(), binding);
      PKCS7SignerInfoPtr signerInfo =
          MakeSignerInfoWithSignedAttributes(std::move(own), signer.certificate, key, DigestForNID(nid));
      PKCS7AddSigner(message.get(), signerInfo);
    }
  }
  if (!omitCertificates) {
    // A signer with an empty digest set gets no signer info, yet its certificate is still carried.
    for (const SMIMESigner& signer : signers) PKCS7AddCertificate(message.get(), signer.certificate);
    if (extra != nullptr) PKCS7AddCertificates(message.get(), extra);
  }
  return message;
}

void WriteSMIMEFile(const FileLocation& contentFile, const FileLocation& output,
                    const std::vector<SMIMESigner>& signers, EVP_PKEY* key, stack_st_X509* extra, X509_CRL* crl,
                    bool omitCertificates) {
  HashSet digests;
  ComputeFileHashes(contentFile, UnionOfSignerDigests(signers), digests);
  PKCS7Ptr message = MakeDetachedSignedMessage(signers, key, digests, extra, {}, omitCertificates);
  if (crl != nullptr) PKCS7AddRevocationList(message.get(), crl);
  BIOPtr content = OpenFileBIOForReading(contentFile);
  // Opened only once hashing and signing have succeeded, so a failure there leaves an existing
  // output file as it was.
  BIOPtr out = OpenFileBIOForWriting(output);
  // The library writes the content in canonical form (line ends as CR LF,
  // as every S/MIME reader sees them) and signs what it wrote.
  if (SMIME_write_PKCS7(out.get(), message.get(), content.get(), PKCS7_DETACHED) != 1) {
    throw WritePKCS7Failed();
  }
  FlushBIO(out.get());
}
