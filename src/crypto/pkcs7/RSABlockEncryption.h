#pragma once
// RSA encryption of data of any length: the data is cut into blocks that each
// fit one RSA operation with OAEP padding (SHA-1, so a block carries the key
// size minus 42 bytes) and the results are concatenated.
//
//   std::vector<std::uint8_t> sealed;
//   RSAPublicEncrypt(data, data + n, sealed, publicKey);   // appends 256 bytes per 214 for 2048-bit keys
//   std::vector<std::uint8_t> opened;
//   RSAPrivateDecrypt(sealed.data(), sealed.data() + sealed.size(), opened, privateKey);
//
// Output is appended: what the vector held stays in front. A failure stops
// at its block; the blocks before it stay appended.
#include <openssl/types.h>

#include <cstdint>
#include <vector>

#include "crypto/setup/OpenSSLError.h"

VLT_DECLARE_EXCEPTION(NotAnRSAPublicKey, DebuggableException);
VLT_DECLARE_EXCEPTION(RSAEncryptInputTooLong, DebuggableException);
VLT_DECLARE_EXCEPTION(RSAEncryptOutputTooShort, DebuggableException);
VLT_DECLARE_EXCEPTION(RSA_public_encrypt_failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(NotAnRSAPrivateKey, DebuggableException);
VLT_DECLARE_EXCEPTION(RSADecryptOutputTooShort, DebuggableException);
VLT_DECLARE_EXCEPTION(RSA_private_decrypt_failed, OpenSSLError);

// An empty or reversed range appends nothing.
void RSAPublicEncrypt(const std::uint8_t* begin, const std::uint8_t* end, std::vector<std::uint8_t>& output,
                      EVP_PKEY* publicKey);
// Decrypts blocks of the key size; a short last block fails with
// RSA_private_decrypt_failed.
void RSAPrivateDecrypt(const std::uint8_t* begin, const std::uint8_t* end, std::vector<std::uint8_t>& output,
                       EVP_PKEY* privateKey);
