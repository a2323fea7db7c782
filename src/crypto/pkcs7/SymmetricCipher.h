#pragma once
// SymmetricCipher: a DataReceiver that encrypts or decrypts what it receives
// with a block cipher of the crypto library and streams the result into
// another receiver. SymmetricEncrypt and SymmetricDecrypt do the same for a
// buffer held in memory.
//
//   CipherParameters p;
//   p.SetCipher(EVP_aes_256_cbc());          // key 32 bytes, IV 16 bytes
//   std::copy(key, key + 32, p.key.begin());
//   std::copy(iv, iv + 16, p.iv.begin());
//   std::vector<std::uint8_t> sealed = SymmetricEncrypt(plain, p);
//   std::vector<std::uint8_t> back = SymmetricDecrypt(ByteRange(sealed), p);
//
// Block ciphers pad with PKCS#7: the cipher text of n bytes is the next
// multiple of the block size above n (an exact multiple gains a whole block).
// Decryption checks and strips the padding at End; a final block without
// valid padding (a wrong key, a damaged text) fails there with
// FlushBIOFailed. A wrong key can still pass the padding check now and then,
// so callers that must tell a wrong key apart check the plain text too.
#include <openssl/types.h>

#include <cstdint>
#include <vector>

#include "crypto/setup/BIO.h"
#include "foundation/streams/ByteStreams.h"

// The library refused the cipher, key or IV.
VLT_DECLARE_EXCEPTION(SetCipherFailed, OpenSSLError);

// A cipher with a key and an IV of its sizes.
struct CipherParameters {
  // Stores the cipher (not owned; a library constant) and sizes the key and
  // IV to the cipher's lengths, zero-filled for the owner to fill.
  void SetCipher(const EVP_CIPHER* cipher);

  const EVP_CIPHER* cipher = nullptr;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> iv;
};

class SymmetricCipher : public DataReceiver {
 public:
  enum Direction : std::int32_t { Encrypt = 0, Decrypt = 1 };

  // Key and IV are copied; the output and the cipher are borrowed and must
  // outlive the object. The key and IV must have the cipher's lengths.
  SymmetricCipher(DataReceiver& output, const EVP_CIPHER* cipher, ByteRange key, ByteRange iv, Direction direction);
  ~SymmetricCipher() override;
  SymmetricCipher(const SymmetricCipher&) = delete;
  SymmetricCipher& operator=(const SymmetricCipher&) = delete;

  // Builds a fresh chain (so one object can run several times), then the
  // output's Begin. OpenSSLNotInitialized before the crypto set-up.
  void Begin() override;
  // BIOWriteFailed when the library refuses the bytes.
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  // Finishes the cipher (padding added, or checked and removed), then the
  // output's End. FlushBIOFailed when the final block is not valid.
  void End() override;

 private:
  DataReceiver& output_;
  const EVP_CIPHER* cipher_;
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> iv_;
  BIOChainPtr chain_;
  Direction direction_;
};

// The whole output for the whole input, in one pass; nothing partial is
// returned when the cipher fails.
std::vector<std::uint8_t> SymmetricEncrypt(ByteRange data, const CipherParameters& parameters);
std::vector<std::uint8_t> SymmetricDecrypt(ByteRange data, const CipherParameters& parameters);
