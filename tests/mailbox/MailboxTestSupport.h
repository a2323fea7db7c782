#pragma once
// Shared pieces of the mailbox tests: a signer whose key signs listings the
// way the upstream signer does, and a log sink that keeps every line.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "crypto/digests/HashValue.h"
#include "crypto/pkcs7/SignerInfos.h"
#include "crypto/setup/CryptoOwners.h"
#include "crypto/x509/X509Attributes.h"
#include "foundation/errors/LogSeam.h"
#include "mailbox/MailboxDirList.h"
#include "relay/RelayTestSupport.h"

namespace mailboxtest {

// A 2048-bit key with a self-signed certificate.
struct TestSigner {
  TestSigner() {
    testsupport::EnsureCryptoSetUp();
    key.reset(EVP_RSA_gen(2048));
    certificate.reset(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 4242);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Mailbox Signer"), -1,
                               -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    X509_sign(certificate.get(), key.get(), EVP_sha256());
  }

  std::string PEM() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(out.get(), certificate.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
  }

  // What the upstream signer stores: the signature over the DER of the
  // listing's signed attributes.
  MailboxBytes Sign(std::uint64_t computerID, std::string_view listing, std::int64_t timestamp, std::int32_t nid) const {
    OpenSSLHashReceiver digest(nid);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(listing.data());
    digest.ReceiveAll(begin, begin + listing.size());
    X509AttributeStackPtr attributes =
        MailboxSignature::MakeAuthenticatedAttributes(computerID, digest.GetHashValue(), timestamp);
    std::vector<std::uint8_t> der(SignedAttributesSize(attributes.get()));
    ByteCursor at(der.data(), der.data() + der.size());
    WriteSignedAttributes(at, attributes.get());
    std::vector<std::uint8_t> signature(static_cast<std::size_t>(KeySize(key.get())));
    ByteCursor out(signature.data(), signature.data() + signature.size());
    MakeSignedHash(out, ByteRange(der.data(), der.data() + der.size()), DigestForNID(nid), key.get());
    signature.resize(static_cast<std::size_t>(out.Used()));
    return signature;
  }

  EVPKeyPtr key;
  X509Ptr certificate;
};

// Keeps every log line, "debug" included, while it lives.
class LogCapture {
 public:
  bool Has(const std::string& text) { return Count(text) != 0; }
  std::size_t Count(const std::string& text) {
    std::size_t count = 0;
    for (const std::string& line : log_.Lines())
      if (line.find(text) != std::string::npos) ++count;
    return count;
  }
  LogCapture& Log() { return *this; }

 private:
  relaytest::CapturedLog log_{true};
};

}  // namespace mailboxtest
