#pragma once
// PKCS#7 enveloped messages written and read as streams: the writer emits
// BER with indefinite lengths while the plaintext arrives, the reader
// decrypts while it reads. Neither holds the message: the writer keeps at
// most one 1024-byte ciphertext chunk, the reader one chunk header and one
// byte of look-ahead.
//
//   PKCS7Encryptor encryptor(out, recipients, EVP_aes_256_cbc());
//   encryptor.Begin(); encryptor.ReceiveRange(...); encryptor.End();
//
//   PKCS7Decryptor decryptor;
//   decryptor.Open({{certificate, key}}, input);   // NoMatchingRecipient
//   while (!decryptor.AtEnd()) decryptor.Read(cursor);
//
// Layout written: ContentInfo, [0], EnvelopedData, EncryptedContentInfo all
// with indefinite lengths; the DER version, recipient infos, content type
// and algorithm; the ciphertext as [0] IMPLICIT constructed OCTET STRING of
// chunks (04, DER length, bytes), every chunk but the last exactly 1024
// bytes; then five end-of-contents pairs.
#include <openssl/types.h>

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "crypto/setup/BIO.h"
#include "crypto/setup/CryptoOwners.h"
#include "crypto/setup/OpenSSLError.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/DataAppender.h"
#include "foundation/errors/Exceptions.h"

// None of the message's recipients is one of the caller's certificates.
class NoMatchingRecipient : public DebuggableException, public NonDumpableException {};

// Writes "A0 80", the bytes received as chunks, then "00 00".
class ASN1IndefiniteStringEncoder : public DataReceiver {
 public:
  void SetOutput(DataReceiver& output) { output_ = &output; }
  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  void WriteChunk();

  DataReceiver* output_ = nullptr;
  std::uint32_t used_ = 0;
  std::uint8_t buffer_[1024] = {};
};

// The content bytes of such a string. Start reads "A0 80" and the first
// chunk header; a zero-length chunk or "00 00" ends the content.
class ASN1IndefiniteStringDecoder : public DataReader {
 public:
  void Start(DataReader& input);
  bool AtEnd() override { return left_ == 0; }
  void Read(ByteCursor& cursor) override;
  void Rewind() override {}

 private:
  void ReadChunkHeader();

  std::uint32_t left_ = 0;
  DataReader* input_ = nullptr;
};

class PKCS7Encryptor : public DataReceiver {
 public:
  // Recipients and cipher are borrowed.
  PKCS7Encryptor(DataReceiver& output, stack_st_X509* recipients, const EVP_CIPHER* cipher);
  ~PKCS7Encryptor() override;
  PKCS7Encryptor(const PKCS7Encryptor&) = delete;
  PKCS7Encryptor& operator=(const PKCS7Encryptor&) = delete;

  // A new content key for every message.
  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  stack_st_X509* recipients_;
  const EVP_CIPHER* cipher_;
  PKCS7Ptr message_;
  DataReceiver& output_;
  DataAppender appender_;
  ASN1IndefiniteStringEncoder encoder_;
  BIOChainPtr chain_;
};

class PKCS7Decryptor : public DataReader {
 public:
  using Pair = std::pair<X509*, EVP_PKEY*>;
  PKCS7Decryptor();
  ~PKCS7Decryptor() override;
  PKCS7Decryptor(const PKCS7Decryptor&) = delete;
  PKCS7Decryptor& operator=(const PKCS7Decryptor&) = delete;

  // Reads the header; the first recipient info that names one of the pairs'
  // certificates (issuer and serial) is used. FormatError for bytes out of
  // place or another content type, ASN1Decode_Failed for bad DER,
  // NoMatchingRecipient when none matches.
  void Open(const std::vector<Pair>& pairs, DataReader& input);

  bool AtEnd() override;
  // The last read also checks the closing bytes (FormatError) and the final
  // block's padding (PKCS7DataDecodeFailed).
  void Read(ByteCursor& cursor) override;
  void Rewind() override {}

 private:
  void Finish();
  // The library read through the chain: >0 bytes, or 0 at the end. A
  // failure of the input under the library is thrown again here with its
  // own type.
  int ReadChain(std::uint8_t* into, int length);

  // Keeps the exception of the decoder below the library, which only sees
  // a failed read.
  class KeepingReader : public DataReader {
   public:
    explicit KeepingReader(DataReader& inner) : inner_(inner) {}
    bool AtEnd() override;
    void Read(ByteCursor& cursor) override;
    std::exception_ptr failure;

   private:
    DataReader& inner_;
  };

  DataReader* input_ = nullptr;
  ASN1IndefiniteStringDecoder decoder_;
  KeepingReader keeping_{decoder_};
  BIOChainPtr chain_;
  std::uint8_t lookAhead_ = 0;
  bool hasLookAhead_ = false;
  bool finished_ = false;
};

// Whether the message lists every certificate among its recipients (header
// only, nothing decrypted).
bool IsEncryptedForAll(stack_st_X509* certificates, ByteRange message);
