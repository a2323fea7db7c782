#pragma once
// The vocabulary of digest algorithms: names and the crypto library's numeric
// identifiers (NIDs), and the library's digest object for each. The system
// knows exactly six digests; 0 means none.
//
//   HashAlgorithmNIDFromName(MakeRef("SHA-256"))   -> 672
//   DigestNameForNID(64)                            -> "sha1"
#include <cstdint>
#include <vector>

#include "crypto/setup/CryptoOwners.h"
#include "crypto/setup/OpenSSLError.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UStringRef.h"

namespace DigestNID {
inline constexpr std::int32_t MD5 = 4;
inline constexpr std::int32_t SHA1 = 64;
inline constexpr std::int32_t SHA224 = 675;
inline constexpr std::int32_t SHA256 = 672;
inline constexpr std::int32_t SHA384 = 673;
inline constexpr std::int32_t SHA512 = 674;
}  // namespace DigestNID

// Registering a digest with the library's name table failed.
VLT_DECLARE_EXCEPTION(EVP_add_digest_Failed, OpenSSLError);

// "Invalid hash algorithm NID (<nid>)".
class InvalidHashAlgorithmNID : public ExceptionPL {
 public:
  explicit InvalidHashAlgorithmNID(std::int32_t nid);
};

// "Invalid hash algorithm name (<name>)".
class InvalidHashAlgorithmName : public ExceptionPL {
 public:
  explicit InvalidHashAlgorithmName(UStringRef<UTF8> name);
};

// Drops one leading "pgp-" or "rsa-" (any case); "md5" gives 4; "sha",
// an optional '-', then exactly "1", "224", "256", "384" or "512" give the
// SHA NIDs; anything else gives 0.
std::int32_t HashAlgorithmNIDFromName(UStringRef<UTF8> name);
// "md5", "sha1", "sha224", "sha256", "sha384" or "sha512";
// InvalidHashAlgorithmNID for any other NID.
UStringRef<UTF8> DigestNameForNID(std::int32_t nid);
bool IsKnownDigestNID(std::int32_t nid);
// The one of the six digests whose values are this many bytes long (16 MD5,
// 20 SHA-1, 28, 32, 48, 64 the SHA-2 family); 0 for any other length. Files
// and rows that keep only a digest's text are told apart by this alone.
std::int32_t DigestNIDForLength(std::uint64_t bytes);
// The same for a hexadecimal text of this many digits; 0 for an odd count.
std::int32_t DigestNIDForHexLength(std::uint64_t digits);
// "SHA-1", "SHA-224", "SHA-256", "SHA-384" or "SHA-512";
// InvalidHashAlgorithmNID for any other NID, MD5 included.
UStringRef<UTF8> StandardDigestNameForNID(std::int32_t nid);
// The digest of a certificate signature algorithm: NIDs up to 65 are SHA-1
// signatures, 668 gives SHA-256, 669 SHA-384; any other NID is returned as is.
std::int32_t DigestNIDForSignatureNID(std::int32_t signatureNID);
// The library's digest for one of the six NIDs (registered with the
// library's name table once per process), null for any other NID.
// EVP_add_digest_Failed when the registration fails.
// OpenSSLNotInitialized before the crypto set-up.
const EVP_MD* DigestForNID(std::int32_t nid);
// DigestForNID of the name's NID (HashAlgorithmNIDFromName).
const EVP_MD* DigestForName(UStringRef<UTF8> name);

// The six digests (registered with the library once), and the default one.
const EVP_MD* GetMD5Digest();
const EVP_MD* GetSHA1Digest();
const EVP_MD* GetSHA224Digest();
const EVP_MD* GetSHA256Digest();
const EVP_MD* GetSHA384Digest();
const EVP_MD* GetSHA512Digest();
// SHA-256.
const EVP_MD* GetDefaultDigest();
// "sha256".
UStringRef<UTF8> DefaultDigestName();

// An ordered set of digest NIDs (ascending, no duplicates, never 0).
class HashAlgorithmSet {
 public:
  HashAlgorithmSet() = default;
  explicit HashAlgorithmSet(std::int32_t a) { Insert(a); }
  HashAlgorithmSet(std::int32_t a, std::int32_t b) : HashAlgorithmSet(a) { Insert(b); }
  HashAlgorithmSet(std::int32_t a, std::int32_t b, std::int32_t c) : HashAlgorithmSet(a, b) { Insert(c); }

  // Ignores 0.
  void Insert(std::int32_t nid);
  void Remove(std::int32_t nid);
  bool Contains(std::int32_t nid) const;
  void IntersectWith(const HashAlgorithmSet& other);
  void UnionWith(const HashAlgorithmSet& other);
  void Clear() { nids_.clear(); }
  bool IsEmpty() const { return nids_.empty(); }
  std::size_t Count() const { return nids_.size(); }

  std::vector<std::int32_t>::const_iterator begin() const { return nids_.begin(); }
  std::vector<std::int32_t>::const_iterator end() const { return nids_.end(); }

 private:
  std::vector<std::int32_t> nids_;
};

// "all": SHA-1 and SHA-256, the pair signing tools use by default; any
// other text: the one digest it names (HashAlgorithmNIDFromName), or none.
HashAlgorithmSet HashAlgorithmSetFromText(UStringRef<UTF8> text);

// Reads a comma-separated list of digest names (a "micalg" parameter) into a
// set as the text streams in. Bytes from '!' upward are lower-cased into the
// current name; blanks and control bytes are skipped; names that give no
// known digest are passed over. A name longer than 20 bytes throws
// DataOverflow. Begin empties the set.
//
//   HashAlgorithmSet set;
//   HashAlgorithmReceiver names;
//   names.SetTarget(set);
//   names.ReceiveAll("sha-256, SHA1");   // set: {sha1, sha256}
class HashAlgorithmReceiver : public DataReceiver {
 public:
  static constexpr std::uint32_t NameCapacity = 20;

  HashAlgorithmReceiver() = default;
  void SetTarget(HashAlgorithmSet& target) { target_ = &target; }

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override { EndName(); }

 private:
  void EndName();

  HashAlgorithmSet* target_ = nullptr;
  std::uint8_t name_[NameCapacity] = {};
  std::uint32_t length_ = 0;
};
