/*
 * Converts an agent transform between its byte form and an object, and builds the receiver that
 * applies or undoes it. Read and Write mirror each other; both coding methods go through Stage and
 * differ only in the cipher direction.
 */
#include "sites/filelists/AgentTransform.h"

#include <openssl/evp.h>

namespace {

[[noreturn]] void Invalid(const char* reason) {
  throw InvalidSTDFileTransform(MakeRef(std::string("Invalid agent-transform (") + reason + ")"));
}

}  // namespace

AgentTransform::AgentTransform(ByteRange iv, ByteRange key)
    : kind_(Encrypted), iv_(iv.begin, iv.end), key_(key.begin, key.end) {}

AgentTransform AgentTransform::Read(ByteRange& cursor) {
  const std::uint8_t* at = cursor.begin;
  const std::uint8_t* const end = cursor.end;
  // A null or empty range fails here as well, under the version message.
  if (at == nullptr || at >= end || *at != 0) Invalid("incompatible version");
  ++at;
  if (at >= end) Invalid("type is missing");
  const std::uint8_t kind = *at++;
  AgentTransform transform;
  if (kind == None || kind == SecondForm) {
    transform.kind_ = static_cast<Kind>(kind);
  } else if (kind == Encrypted) {
    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    const std::size_t ivLength = static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher));
    const std::size_t keyLength = static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher));
    // With AES-256-CBC this asks for 16 + 32 = 48 bytes after the kind.
    if (static_cast<std::size_t>(end - at) < ivLength + keyLength) Invalid("encryption key size is too short");
    transform = AgentTransform(ByteRange(at, at + ivLength), ByteRange(at + ivLength, at + ivLength + keyLength));
    at += ivLength + keyLength;
  } else {
    Invalid("unknown type");
  }
  // The caller's cursor moves on success only: by 2 bytes for kinds 0 and 1, by 50 for kind 2.
  cursor.begin = at;
  return transform;
}

std::string AgentTransform::Write() const {
  std::string out;
  out.push_back('\0');
  out.push_back(static_cast<char>(kind_));
  // Kinds 0 and 1 end after two bytes.
  if (kind_ == Encrypted) {
    out.append(iv_.begin(), iv_.end());
    out.append(key_.begin(), key_.end());
  }
  return out;
}

DataReceiver& AgentTransform::Stage(AgentTransformStages& stages, DataReceiver& receiver,
                                    SymmetricCipher::Direction direction) const {
  switch (kind_) {
    case None:
      return receiver;
    case SecondForm:
      stages.first.SetOutput(receiver);
      return stages.first;
    case Encrypted:
      // The returned cipher is owned by stages, which must outlast its use; another kind 2 call
      // with the same stages destroys it.
      stages.cipher = std::make_unique<SymmetricCipher>(receiver, EVP_aes_256_cbc(),
                                                        ByteRange(key_.data(), key_.data() + key_.size()),
                                                        ByteRange(iv_.data(), iv_.data() + iv_.size()), direction);
      return *stages.cipher;
  }
  return receiver;
}

DataReceiver& AgentTransform::DecodingStage(AgentTransformStages& stages, DataReceiver& receiver) const {
  return Stage(stages, receiver, SymmetricCipher::Decrypt);
}

DataReceiver& AgentTransform::EncodingStage(AgentTransformStages& stages, DataReceiver& receiver) const {
  return Stage(stages, receiver, SymmetricCipher::Encrypt);
}
