/*
 * Encrypts or decrypts a byte stream through an OpenSSL cipher filter whose output goes on to a
 * DataReceiver. Begin builds the chain, ReceiveRange feeds it, and End flushes and checks it, in
 * that order. SymmetricEncrypt and SymmetricDecrypt run all three steps over one range and return
 * the result.
 */
#include "crypto/pkcs7/SymmetricCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <utility>

#include "crypto/setup/CryptoSetup.h"

namespace {

std::vector<std::uint8_t> Copy(ByteRange bytes) {
  return std::vector<std::uint8_t>(bytes.begin, bytes.begin + bytes.Length());
}

ByteRange RangeOf(const std::vector<std::uint8_t>& bytes) {
  return ByteRange(bytes.data(), bytes.data() + bytes.size());
}

// Keys stay in memory no longer than the object that holds them.
void Wipe(std::vector<std::uint8_t>& bytes) {
  // A plain memset just before the memory is freed may be optimised away; OPENSSL_cleanse is not.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> RunCipher(ByteRange data, const CipherParameters& parameters,
                                    SymmetricCipher::Direction direction) {
  // Stays local until End has succeeded, so a throw discards partial output instead of returning
  // it.
  std::vector<std::uint8_t> out;
  VectorAppender appender(&out);
  SymmetricCipher cipher(appender, parameters.cipher, RangeOf(parameters.key), RangeOf(parameters.iv), direction);
  cipher.Begin();
  cipher.ReceiveRange(data.begin, data.begin + data.Length());
  cipher.End();
  return out;
}

}  // namespace

// Both buffers are replaced by zeros of the cipher's own lengths, 32 and 16 bytes for AES-256-CBC,
// so key and IV have to be filled in after this call.
void CipherParameters::SetCipher(const EVP_CIPHER* c) {
  cipher = c;
  const int keyLength = c == nullptr ? 0 : EVP_CIPHER_get_key_length(c);
  const int ivLength = c == nullptr ? 0 : EVP_CIPHER_get_iv_length(c);
  Wipe(key);
  key.assign(keyLength > 0 ? static_cast<std::size_t>(keyLength) : 0, 0);
  iv.assign(ivLength > 0 ? static_cast<std::size_t>(ivLength) : 0, 0);
}

SymmetricCipher::SymmetricCipher(DataReceiver& output, const EVP_CIPHER* cipher, ByteRange key, ByteRange iv,
                                 Direction direction)
    : output_(output), cipher_(cipher), key_(Copy(key)), iv_(Copy(iv)), direction_(direction) {}

SymmetricCipher::~SymmetricCipher() { Wipe(key_); }

void SymmetricCipher::Begin() {
  CheckOpenSSLInitialized();
  // The library reads exactly its own lengths from the pointers it is given:
  // shorter buffers would make it read past their ends.
  if (cipher_ == nullptr || key_.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher_)) ||
      iv_.size() < static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher_))) {
    throw SetCipherFailed();
  }
  BIOPtr writer = NewDataWriterBIO(output_);
  chain_.reset();
  BIOPtr filter = NewBIO(BIO_f_cipher());
  if (BIO_set_cipher(filter.get(), cipher_, key_.data(), iv_.empty() ? nullptr : iv_.data(),
                     direction_ == Encrypt ? 1 : 0) != 1) {
    throw SetCipherFailed();
  }
  chain_.reset(filter.release());
  PushBIO(chain_.get(), std::move(writer));
  // Comes last, so a refused cipher or key leaves the receiver unbegun.
  output_.Begin();
}

void SymmetricCipher::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (!(begin < end)) return;
  WriteBIO(chain_.get(), begin, end);
}

void SymmetricCipher::End() {
  // The flush emits the final block. Of 20 bytes encrypted with AES-CBC, 16 have already gone out,
  // and the last 4 follow here with 12 bytes of padding. When decrypting, the padding is checked
  // here, after earlier blocks have reached output_, so only the receiver's End marks the data as
  // complete.
  FlushBIO(chain_.get());
  // The filter also keeps the final block's verdict; asked as well, so a bad
  // block can never pass as a finished cipher.
  if (BIO_get_cipher_status(chain_.get()) != 1) throw FlushBIOFailed();
  output_.End();
}

std::vector<std::uint8_t> SymmetricEncrypt(ByteRange data, const CipherParameters& parameters) {
  return RunCipher(data, parameters, SymmetricCipher::Encrypt);
}

std::vector<std::uint8_t> SymmetricDecrypt(ByteRange data, const CipherParameters& parameters) {
  return RunCipher(data, parameters, SymmetricCipher::Decrypt);
}
