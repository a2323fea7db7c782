#include "crypto/digests/MappedHashes.h"

#include "crypto/digests/FileDigests.h"
#include "foundation/streams/Serialization.h"

void MappedHashes::Compute(const FileLocation& file, const OpenSSLHashValue* given) {
  sha512_.reset();
  sha256_.reset();
  sha1_.reset();
  if (given != nullptr && !given->IsEmpty() && given->HasAlgorithm()) {
    const std::int32_t nid = given->GetAlgorithm();
    if (nid != DigestNID::SHA512 && nid != DigestNID::SHA256 && nid != DigestNID::SHA1) return;
    // The two digests still missing come from one read of the file.
    const std::int32_t first = nid == DigestNID::SHA1 ? DigestNID::SHA256 : DigestNID::SHA1;
    const std::int32_t second = nid == DigestNID::SHA512 ? DigestNID::SHA256 : DigestNID::SHA512;
    HashSet hashes;
    ComputeFileHashes(file, HashAlgorithmSet(first, second), hashes);
    auto pick = [&](std::int32_t wanted) { return nid == wanted ? *given : hashes.Find(wanted)->GetHashValue(); };
    sha512_ = pick(DigestNID::SHA512);
    sha256_ = pick(DigestNID::SHA256);
    sha1_ = pick(DigestNID::SHA1);
    return;
  }
  HashSet hashes;
  ComputeFileHashes(file, HashAlgorithmSet(DigestNID::SHA1, DigestNID::SHA256, DigestNID::SHA512), hashes);
  sha512_ = hashes.Find(DigestNID::SHA512)->GetHashValue();
  sha256_ = hashes.Find(DigestNID::SHA256)->GetHashValue();
  sha1_ = hashes.Find(DigestNID::SHA1)->GetHashValue();
}

OpenSSLHashValue MappedHashes::Slot(const std::optional<OpenSSLHashValue>& slot) {
  if (!slot) throw NoSuchMappedHash();
  return *slot;
}

const std::optional<OpenSSLHashValue>* MappedHashes::SlotFor(std::int32_t nid) const {
  switch (nid) {
    case DigestNID::SHA512:
      return &sha512_;
    case DigestNID::SHA256:
      return &sha256_;
    case DigestNID::SHA1:
      return &sha1_;
    default:
      return nullptr;
  }
}

OpenSSLHashValue MappedHashes::Get(const OpenSSLHashValue& like) const {
  const std::optional<OpenSSLHashValue>* slot = SlotFor(like.GetAlgorithm());
  if (slot == nullptr) throw NoSuchMappedHash();
  return Slot(*slot);
}

bool MappedHashes::Matches(const OpenSSLHashValue& value) const {
  const std::optional<OpenSSLHashValue>* slot = SlotFor(value.GetAlgorithm());
  return slot != nullptr && slot->has_value() && **slot == value;
}

void MappedHashes::Serialize(DataWriter& writer) const {
  for (const auto* slot : {&sha512_, &sha256_, &sha1_}) {
    SerializeUInt8(writer, slot->has_value() ? 0 : 1);
    if (slot->has_value()) (*slot)->Serialize(writer);
  }
}

void MappedHashes::Deserialize(DataReader& reader) {
  MappedHashes read;
  for (auto* slot : {&read.sha512_, &read.sha256_, &read.sha1_}) {
    std::uint8_t absent = 1;
    DeserializeUInt8(reader, absent);
    if (absent != 0) continue;
    OpenSSLHashValue value;
    value.Deserialize(reader);
    *slot = value;
  }
  *this = read;
}
