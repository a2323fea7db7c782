#pragma once
// The three standard digests of a downloaded file (SHA-512, SHA-256, SHA-1),
// each present or not, for checking the file against any digest an action
// names.
//
//   MappedHashes hashes;
//   hashes.Compute(file, &expected);    // the expected value is kept, the others computed
//   if (!hashes.Matches(expected)) ...
#include <optional>

#include "crypto/digests/HashValue.h"
#include "platform/locations/FileLocation.h"

// The digest asked for is not held.
VLT_DECLARE_EXCEPTION(NoSuchMappedHash, DebuggableException);

class MappedHashes {
 public:
  // With a given value (bytes and algorithm) of SHA-512, SHA-256 or SHA-1:
  // that slot takes it unchecked and the other two are computed, one file
  // read each; with a value of any other algorithm all three stay absent.
  // Without a usable value the file is read once for all three.
  void Compute(const FileLocation& file, const OpenSSLHashValue* given);

  OpenSSLHashValue GetSHA512() const { return Slot(sha512_); }
  OpenSSLHashValue GetSHA256() const { return Slot(sha256_); }
  OpenSSLHashValue GetSHA1() const { return Slot(sha1_); }
  // The held digest of the value's algorithm; NoSuchMappedHash for another
  // algorithm or an absent slot.
  OpenSSLHashValue Get(const OpenSSLHashValue& like) const;
  // Whether the held digest of the value's algorithm equals it.
  bool Matches(const OpenSSLHashValue& value) const;

  // Per slot (SHA-512, SHA-256, SHA-1): a byte 1 when absent, else 0 and the
  // value's own serialized form.
  void Serialize(DataWriter& writer) const;
  void Deserialize(DataReader& reader);

 private:
  static OpenSSLHashValue Slot(const std::optional<OpenSSLHashValue>& slot);
  const std::optional<OpenSSLHashValue>* SlotFor(std::int32_t nid) const;

  std::optional<OpenSSLHashValue> sha512_;
  std::optional<OpenSSLHashValue> sha256_;
  std::optional<OpenSSLHashValue> sha1_;
};
