#pragma once
// The agent transform of a file's metadata: how the file's bytes are
// transformed for the clients. Kind 0 leaves them as they are, kind 1 is a
// second form without parameters, kind 2 is AES-256-CBC under the key and
// IV the transform carries. The relay reads and writes the transform with
// the metadata and carries it through unchanged; it never transforms file
// bytes itself.
//
// Byte form: version 0, the kind, and for kind 2 the 16-byte IV then the
// 32-byte key.
//
//   ByteRange cursor = metadataAfterItsVersion;
//   AgentTransform t = AgentTransform::Read(cursor);   // cursor moves past it
//   std::string bytes = t.Write();
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/pkcs7/SymmetricCipher.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"

// Its message is one of the four "Invalid agent-transform (...)" texts.
class InvalidSTDFileTransform : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// Owns the stages a transform puts in front of a receiver.
class AgentTransformStages {
 public:
  // The stage of kind 1. The relay never applies that form, so its stage
  // passes the bytes through unchanged.
  class PassStage : public DataReceiver {
   public:
    void SetOutput(DataReceiver& output) { output_ = &output; }
    void Begin() override { output_->Begin(); }
    void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override { output_->ReceiveRange(begin, end); }
    void End() override { output_->End(); }

   private:
    DataReceiver* output_ = nullptr;
  };

  PassStage first;
  std::unique_ptr<SymmetricCipher> cipher;
};

class AgentTransform {
 public:
  enum Kind : std::int32_t { None = 0, SecondForm = 1, Encrypted = 2 };

  AgentTransform() = default;
  // Kind 0 or 1.
  explicit AgentTransform(Kind kind) : kind_(kind) {}
  // Kind 2; both ranges copied.
  AgentTransform(ByteRange iv, ByteRange key);

  // InvalidSTDFileTransform for a malformed transform; bytes after it are
  // not looked at.
  static AgentTransform Read(ByteRange& cursor);
  std::string Write() const;

  // The receiver to feed so the transform is undone (decoding) or applied
  // (encoding) in front of `receiver`; stages live in `stages`.
  DataReceiver& DecodingStage(AgentTransformStages& stages, DataReceiver& receiver) const;
  DataReceiver& EncodingStage(AgentTransformStages& stages, DataReceiver& receiver) const;

  Kind GetKind() const { return kind_; }
  const std::vector<std::uint8_t>& IV() const { return iv_; }
  const std::vector<std::uint8_t>& Key() const { return key_; }

 private:
  DataReceiver& Stage(AgentTransformStages& stages, DataReceiver& receiver, SymmetricCipher::Direction direction) const;

  Kind kind_ = None;
  std::vector<std::uint8_t> iv_;
  std::vector<std::uint8_t> key_;
};
