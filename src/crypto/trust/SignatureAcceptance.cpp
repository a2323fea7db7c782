#include "crypto/trust/SignatureAcceptance.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/HashValue.h"
#include "crypto/pkcs7/MultipleSignatures.h"
#include "crypto/pkcs7/PKCS7Objects.h"
#include "crypto/revocation/RevocationStore.h"
#include "foundation/errors/CaughtException.h"

namespace {

// S/MIME signing, the library's purpose number.
constexpr int kSMIMESignPurpose = 4;

const bool kAcceptanceCatchersRegistered = [] {
  RegisterExceptionCatchersFor<NoAuthorizedDigestAlgorithm>();
  RegisterExceptionCatchersFor<CertificateRevoked>();
  RegisterExceptionCatchersFor<CertificateIndirectlyRevoked>();
  RegisterExceptionCatchersFor<NoTrustedCertificates>();
  RegisterExceptionCatchersFor<VerifyMultiSignaturesFailed>();
  RegisterExceptionCatchersFor<DeserializePKCS7MultipleSignaturesAttributeFailed>();
  RegisterExceptionCatchersFor<NoAuthorizedSignature>();
  return true;
}();

bool IsDetachedSignature(PKCS7* message) {
  if (message == nullptr || OBJ_obj2nid(message->type) != NID_pkcs7_signed || message->d.sign == nullptr) return false;
  return PKCS7_get_detached(message) != 0;
}

}  // namespace

// --- PKCS7SignaturePolicy

PKCS7SignaturePolicy::PKCS7SignaturePolicy() : store_(NewX509Store()) {}

PKCS7SignaturePolicy::PKCS7SignaturePolicy(const PKCS7SignaturePolicy& other)
    : SignatureAcceptancePolicy(other), store_(DuplicateX509_STORE(other.store_.get())) {}

PKCS7SignaturePolicy& PKCS7SignaturePolicy::operator=(const PKCS7SignaturePolicy& other) {
  if (this != &other) store_ = DuplicateX509_STORE(other.store_.get());
  return *this;
}

PKCS7SignaturePolicy::~PKCS7SignaturePolicy() = default;

X509StackPtr PKCS7SignaturePolicy::VerifyChain(X509_STORE* store, const VerifiedSigner& signer) {
  return VerifyCertificateChain(store, signer.certificate, signer.messageCertificates, kSMIMESignPurpose);
}

void PKCS7SignaturePolicy::CheckSignerInfo(PKCS7_SIGNER_INFO*) {}

void PKCS7SignaturePolicy::AcceptSigner(const VerifiedSignerChain&) {}

void PKCS7SignaturePolicy::AddTrustedCertificate(X509* certificate) {
  if (certificate == nullptr) return;
  AddCertificateToStoreOnce(store_.get(), certificate);
}

void PKCS7SignaturePolicy::UseTolerantVerification() { X509_STORE_set_verify_cb(store_.get(), TolerantVerifyCallback); }

void PKCS7SignaturePolicy::AllowPartialChains() { X509_STORE_set_flags(store_.get(), X509_V_FLAG_PARTIAL_CHAIN); }

void PKCS7SignaturePolicy::ResetTrustStore() {
  X509StorePtr fresh = NewX509Store();
  if (store_) X509_STORE_set_verify_cb(fresh.get(), X509_STORE_get_verify_cb(store_.get()));
  store_ = std::move(fresh);
}

// --- MessageSignatures

MessageSignatures::MessageSignatures() { (void)kAcceptanceCatchersRegistered; }

MessageSignatures::MessageSignatures(const MessageSignatures& other) {
  for (const PKCS7Ptr& message : other.messages_) messages_.push_back(DuplicatePKCS7(message.get()));
  for (const X509StackPtr& chain : other.accepted_) accepted_.push_back(CopyX509Stack(chain.get()));
}

MessageSignatures::~MessageSignatures() = default;

bool MessageSignatures::AddSignedMessage(PKCS7Ptr& message) {
  if (!IsDetachedSignature(message.get())) return false;
  messages_.push_back(std::move(message));
  return true;
}

void MessageSignatures::Record() { failure_ = CaptureCurrentException(); }

void MessageSignatures::VerifySignatures(HashSet& digests) {
  verified_.clear();
  verifiedMessages_.clear();
  for (const PKCS7Ptr& message : messages_) {
    STACK_OF(PKCS7_SIGNER_INFO)* signerInfos = PKCS7_get_signer_info(message.get());
    STACK_OF(X509)* certificates = message->d.sign->cert;
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signerInfos); ++i) {
      PKCS7_SIGNER_INFO* signerInfo = sk_PKCS7_SIGNER_INFO_value(signerInfos, i);
      if (signerInfo == nullptr) continue;
      for (int c = 0; c < sk_X509_num(certificates); ++c) {
        X509* certificate = sk_X509_value(certificates, c);
        if (certificate == nullptr || !SignerInfoMatchesCertificate(signerInfo, certificate)) continue;
        // Every matching certificate is tested: two may share issuer and serial.
        CheckSignature(message.get(), signerInfo, certificate, digests);
      }
    }
  }
}

void MessageSignatures::CheckSignature(PKCS7* message, PKCS7_SIGNER_INFO* signerInfo, X509* certificate,
                                       HashSet& digests) {
  X509_ALGOR* digestAlgorithm = nullptr;
  PKCS7_SIGNER_INFO_get0_algs(signerInfo, nullptr, &digestAlgorithm, nullptr);
  if (digestAlgorithm == nullptr) return;
  const int nid = OBJ_obj2nid(digestAlgorithm->algorithm);
  // A digest the message's micalg did not name was not computed: nothing to
  // verify against, and nothing to report.
  OpenSSLHashReceiver* digest = digests.Find(nid);
  if (digest == nullptr || digest->DigestStream() == nullptr) return;
  try {
    const UStringRef<UTF8> name = DigestNameForNID(nid);
    if (!AllowedHashAlgorithms::Instance().IsAllowedSignatureAlgorithm(name)) {
      throw NoAuthorizedDigestAlgorithm("Digest Algorithm \"" + std::string(AsStringView(name)) +
                                        "\" not allowed or invalid");
    }
    PKCS7SignatureVerify(digest->DigestStream(), message, signerInfo, certificate);
    VerifyMultiSignaturesAttributes(PKCS7_get_signer_info(message), signerInfo,
                                    HashAlgorithmSet{DigestNID::SHA256, DigestNID::SHA384}, message->d.sign->cert);
  } catch (...) {
    Record();
    return;
  }
  verified_.push_back(VerifiedSigner{certificate, message->d.sign->cert, signerInfo});
  verifiedMessages_.push_back(message);
}

void MessageSignatures::ApplyPolicy(SignatureAcceptancePolicy& acceptance) {
  auto* policy = dynamic_cast<PKCS7SignaturePolicy*>(&acceptance);
  if (policy == nullptr) return;
  accepted_.clear();
  for (std::size_t i = 0; i < verified_.size(); ++i) {
    const VerifiedSigner& signer = verified_[i];
    try {
      policy->CheckSignerInfo(signer.signerInfo);
      X509StackPtr chain = policy->VerifyChain(policy->TrustStore(), signer);
      CheckChainNotRevoked(chain.get(), RevocationStore::Instance());
      VerifiedSignerChain judged;
      static_cast<VerifiedSigner&>(judged) = signer;
      judged.chain = chain.get();
      policy->AcceptSigner(judged);
      // The chain ends in the policy's trust store, so lists its certificates
      // sign may be kept.
      RevocationStore::Instance().AddCRLsOfSignedMessage(verifiedMessages_[i], chain.get());
      accepted_.push_back(std::move(chain));
    } catch (...) {
      Record();
    }
  }
}

void MessageSignatures::RequireAcceptedSignature() {
  if (!verified_.empty() && !accepted_.empty()) return;
  if (verified_.empty() && !failure_) throw NoVerifiedSignature();
  throw NoAuthorizedSignature(std::move(failure_));
}

void MessageSignatures::Clear() {
  verified_.clear();
  verifiedMessages_.clear();
  accepted_.clear();
  messages_.clear();
}
