/*
 * Cuts the input into blocks, runs one OAEP operation on each and appends each result to the
 * caller's vector. Both directions size a scratch buffer from the key, check the key inside the
 * loop and build a new context per block, so blocks share only the key and the buffer. Decryption
 * steps through its input by the key size and so relies on the block boundaries that encryption
 * made.
 */
#include "crypto/pkcs7/RSABlockEncryption.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

namespace {

// OAEP with SHA-1 takes 2 * 20 + 2 bytes of every block.
constexpr std::int64_t kOAEPOverhead = 42;

struct FreeKeyContext {
  void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, FreeKeyContext>;

// OpenSSL treats an RSA-PSS key as a type of its own, so it is refused here, as is null.
bool IsRSA(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA") == 1; }

// A null key counts as size 0, so callers can size their buffers before IsRSA has looked at the
// key.
std::int64_t EnvelopeKeySize(EVP_PKEY* key) { return key != nullptr ? EVP_PKEY_get_size(key) : 0; }

// A context for one block, set up for encryption or decryption with OAEP.
KeyContextPtr OAEPContext(EVP_PKEY* key, bool encrypt) {
  KeyContextPtr context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context) throw OpenSSLError();
  if ((encrypt ? EVP_PKEY_encrypt_init(context.get()) : EVP_PKEY_decrypt_init(context.get())) <= 0) throw OpenSSLError();
  // No OAEP digest is set, so OpenSSL's default of SHA-1 applies; kOAEPOverhead depends on that
  // and has to change with it. The padding can only be set after the init call above.
  if (EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0) throw OpenSSLError();
  return context;
}

}  // namespace

void RSAPublicEncrypt(const std::uint8_t* begin, const std::uint8_t* end, std::vector<std::uint8_t>& output,
                      EVP_PKEY* publicKey) {
  if (begin == nullptr || end <= begin) return;
  const std::int64_t size = EnvelopeKeySize(publicKey);
  std::vector<std::uint8_t> work(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
  const std::int64_t blockLength = std::max<std::int64_t>(size - kOAEPOverhead, 0);
  const std::int64_t total = end - begin;
  std::int64_t start = 0;
  do {
    // With a 2048-bit key blockLength is 256 - 42 = 214, so 500 bytes go as 214, 214 and 72 and
    // give 3 * 256 = 768 bytes.
    const std::int64_t length = std::min(blockLength, total - start);
    if (!IsRSA(publicKey)) throw NotAnRSAPublicKey();
    if (length + kOAEPOverhead - 1 >= EnvelopeKeySize(publicKey)) throw RSAEncryptInputTooLong();
    if (static_cast<std::int64_t>(work.size()) < EnvelopeKeySize(publicKey)) throw RSAEncryptOutputTooShort();
    KeyContextPtr context = OAEPContext(publicKey, true);
    std::size_t produced = work.size();
    if (EVP_PKEY_encrypt(context.get(), work.data(), &produced, begin + start, static_cast<std::size_t>(length)) <= 0)
      throw RSA_public_encrypt_failed();
    output.insert(output.end(), work.begin(), work.begin() + static_cast<std::ptrdiff_t>(produced));
    start += blockLength;
  } while (start < total);
}

void RSAPrivateDecrypt(const std::uint8_t* begin, const std::uint8_t* end, std::vector<std::uint8_t>& output,
                       EVP_PKEY* privateKey) {
  if (begin == nullptr || end <= begin) return;
  const std::int64_t size = EnvelopeKeySize(privateKey);
  std::vector<std::uint8_t> work(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
  const std::int64_t total = end - begin;
  for (std::int64_t start = 0; start < total; start += std::max<std::int64_t>(size, 1)) {
    const std::int64_t length = std::min(std::max<std::int64_t>(size, 1), total - start);
    if (!IsRSA(privateKey)) throw NotAnRSAPrivateKey();
    if (static_cast<std::int64_t>(work.size()) < EnvelopeKeySize(privateKey)) throw RSADecryptOutputTooShort();
    KeyContextPtr context = OAEPContext(privateKey, false);
    // Goes in as the buffer's capacity and comes back as the plaintext length, for example 214 for
    // a full block of a 2048-bit key; only that many bytes are appended.
    std::size_t produced = work.size();
    if (EVP_PKEY_decrypt(context.get(), work.data(), &produced, begin + start, static_cast<std::size_t>(length)) <= 0)
      throw RSA_private_decrypt_failed();
    output.insert(output.end(), work.begin(), work.begin() + static_cast<std::ptrdiff_t>(produced));
  }
}
