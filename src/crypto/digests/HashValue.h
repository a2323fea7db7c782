#pragma once
// Digests: OpenSSLHashValue holds one (up to 64 bytes and the algorithm that
// made it), OpenSSLHashReceiver computes one from a byte stream, and HashSet
// computes several over the same bytes at once.
//
//   OpenSSLHashReceiver sha(DigestNID::SHA256);
//   sha.ReceiveAll(data, data + n);
//   CopiedUString<UTF8> hex = sha.GetHashValue().ToHexString();
//
// A hash value is a plain value with no heap storage; two values are equal
// only when both are non-empty, have an algorithm and agree in both.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/setup/BIO.h"
#include "crypto/digests/HashAlgorithms.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/text/UString.h"

// "No algorithm specified in OpenSSLHashValue."
class OpenSSLNoAlgorithm : public ExceptionPL {
 public:
  OpenSSLNoAlgorithm();
};
// "Bad OpenSSLHashValue algorithm NID (<n>)".
class OpenSSLBadHashValueAlgorithm : public ExceptionPL {
 public:
  explicit OpenSSLBadHashValueAlgorithm(std::int32_t nid);
};
// The library could not finish a digest.
VLT_DECLARE_EXCEPTION(DigestFinishFailed, OpenSSLError);

class OpenSSLHashValue {
 public:
  static constexpr std::uint64_t MaxLength = 64;

  OpenSSLHashValue() = default;
  explicit OpenSSLHashValue(std::int32_t nid) : algorithm_(CheckAlgorithm(nid)) {}
  explicit OpenSSLHashValue(UStringRef<UTF8> name) : algorithm_(AlgorithmFromName(name)) {}

  // The algorithm is checked first: when it is refused nothing changes.
  void Assign(ByteRange bytes, std::int32_t nid);
  void Assign(ByteRange bytes, UStringRef<UTF8> name);
  void SetAlgorithm(std::int32_t nid) { algorithm_ = CheckAlgorithm(nid); }
  void SetAlgorithm(UStringRef<UTF8> name) { algorithm_ = AlgorithmFromName(name); }
  // More than 64 bytes, or none, leave the value empty (length 0).
  void SetBytes(ByteRange bytes);

  const std::uint8_t* Bytes() const { return bytes_; }
  std::uint64_t Length() const { return length_; }
  ByteRange Range() const { return ByteRange(bytes_, bytes_ + length_); }
  bool IsEmpty() const { return length_ == 0; }
  // The NID; OpenSSLNoAlgorithm when there is none.
  std::int32_t GetAlgorithm() const;
  // Whether an algorithm is set, without throwing.
  bool HasAlgorithm() const { return algorithm_ != 0; }
  CopiedUString<UTF8> AlgorithmName() const;
  // Lower-case hexadecimal digits of the bytes; empty for an empty value.
  CopiedUString<UTF8> ToHexString() const;
  std::string ToNarrowHexString() const;

  friend bool operator==(const OpenSSLHashValue& a, const OpenSSLHashValue& b);

  // SHA-1: length and bytes. Others: FFFFFFFF, length, bytes, NID.
  // OpenSSLNoAlgorithm (nothing written) for a value without algorithm.
  void Serialize(DataWriter& writer) const;
  // FormatError for a length above 64, NoMoreData for short data,
  // OpenSSLBadHashValueAlgorithm for a NID of 0 or outside the six.
  void Deserialize(DataReader& reader);

  // The NID when it is one of the six, else OpenSSLBadHashValueAlgorithm.
  static std::int32_t CheckAlgorithm(std::int32_t nid);
  static std::int32_t AlgorithmFromName(UStringRef<UTF8> name);

 private:
  std::uint8_t bytes_[MaxLength] = {};
  std::uint64_t length_ = 0;
  std::int32_t algorithm_ = 0;
};

// The hash value of the algorithm with the bytes that the hexadecimal text
// decodes to (either case of digit). Digits beyond the 128th (the largest
// digest) are not read; an empty text gives an empty value. InvalidHexDigit
// (foundation/streams/Codecs.h) for a character that is no hex digit, and for an odd
// number of digits, which would otherwise lose its last half-byte silently;
// OpenSSLBadHashValueAlgorithm for an algorithm outside the six (the name
// form goes through HashAlgorithmNIDFromName).
[[nodiscard]] OpenSSLHashValue HashValueFromHex(UStringRef<UTF8> hex, std::int32_t nid);
[[nodiscard]] OpenSSLHashValue HashValueFromHex(UStringRef<UTF8> hex, UStringRef<UTF8> algorithmName);

// The lower-case hexadecimal SHA-1 digest of a text's bytes: the names the
// relay gives things after a URL or a version (40 digits).
std::string SHA1HexOfText(std::string_view text);

// Whether the value has digest bytes and the algorithm SHA-1 (resp. SHA-256);
// false for null.
bool IsSHA1HashValue(const OpenSSLHashValue* value);
bool IsSHA256HashValue(const OpenSSLHashValue* value);
inline bool IsSHA1HashValue(const OpenSSLHashValue& value) { return IsSHA1HashValue(&value); }
inline bool IsSHA256HashValue(const OpenSSLHashValue& value) { return IsSHA256HashValue(&value); }

// Digests the bytes it receives through a library digest stream chained to a
// null sink. Begin starts a new digest; GetHashValue finishes it (once) and
// keeps the result until the next Begin, ReceiveRange or End.
class OpenSSLHashReceiver : public DataReceiver {
 public:
  explicit OpenSSLHashReceiver(const EVP_MD* digest) : digest_(digest) {}
  // A NID outside the six leaves the digest null (Begin then fails).
  explicit OpenSSLHashReceiver(std::int32_t nid) : digest_(DigestForNID(nid)) {}

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

  const OpenSSLHashValue& GetHashValue();
  // The stream chain itself, borrowed: the already-digested content of a
  // detached signature.
  BIO* DigestStream() const { return stream_.get(); }

 private:
  const EVP_MD* digest_;
  BIOChainPtr stream_;
  OpenSSLHashValue value_;
};

// Several digests of one stream: every received range goes to one receiver
// per algorithm of the set.
class HashSet : public DataReceiver {
 public:
  HashSet() = default;
  // Every NID of the set must be one of the six (OpenSSLBadHashValueAlgorithm).
  explicit HashSet(const HashAlgorithmSet& algorithms) { SetAlgorithms(algorithms); }
  // Replaces the receivers by one per NID of the set.
  void SetAlgorithms(const HashAlgorithmSet& algorithms);

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

  // The receiver of that algorithm, or null when the set did not hold it.
  OpenSSLHashReceiver* Find(std::int32_t nid);
  const HashAlgorithmSet& Algorithms() const { return algorithms_; }

 private:
  HashAlgorithmSet algorithms_;
  std::map<std::int32_t, std::unique_ptr<OpenSSLHashReceiver>> receivers_;
};
