#include "crypto/digests/HashAlgorithms.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "crypto/setup/CryptoSetup.h"
#include "crypto/setup/OpenSSLError.h"
#include "foundation/text/AsciiText.h"
#include "foundation/text/Format.h"

InvalidHashAlgorithmNID::InvalidHashAlgorithmNID(std::int32_t nid)
    : ExceptionPL(RenderFormatText(MakeRef("Invalid hash algorithm NID ({nid})"), DecimalText(nid)).Ref()) {}

InvalidHashAlgorithmName::InvalidHashAlgorithmName(UStringRef<UTF8> name)
    : ExceptionPL(RenderFormatText(MakeRef("Invalid hash algorithm name ({name})"), name).Ref()) {}

namespace {

bool StartsWithIgnoringCase(UStringRef<UTF8> text, const char* prefix) {
  const UStringRef<UTF8> p = MakeRef(prefix);
  return text.Length() >= p.Length() && Ascii::EqualIgnoringCase(text.Slice(0, p.Length()), p);
}

struct KnownDigest {
  std::int32_t nid;
  const char* name;
  const char* standardName;  // null: none
  const EVP_MD* (*get)();
  std::size_t bytes;  // the length of a value; no two digests share one
};

constexpr KnownDigest Known[] = {
    {DigestNID::MD5, "md5", nullptr, &EVP_md5, 16},
    {DigestNID::SHA1, "sha1", "SHA-1", &EVP_sha1, 20},
    {DigestNID::SHA224, "sha224", "SHA-224", &EVP_sha224, 28},
    {DigestNID::SHA256, "sha256", "SHA-256", &EVP_sha256, 32},
    {DigestNID::SHA384, "sha384", "SHA-384", &EVP_sha384, 48},
    {DigestNID::SHA512, "sha512", "SHA-512", &EVP_sha512, 64},
};

const KnownDigest* Find(std::int32_t nid) {
  for (const KnownDigest& k : Known) {
    if (k.nid == nid) return &k;
  }
  return nullptr;
}

}  // namespace

std::int32_t HashAlgorithmNIDFromName(UStringRef<UTF8> name) {
  if (StartsWithIgnoringCase(name, "pgp-") || StartsWithIgnoringCase(name, "rsa-")) name.DropFront(4);
  if (name.Length() == 3 && StartsWithIgnoringCase(name, "md5")) return DigestNID::MD5;
  if (!StartsWithIgnoringCase(name, "sha")) return 0;
  name.DropFront(3);
  if (!name.IsEmpty() && name.First() == '-') name.DropFront(1);
  const std::string_view rest = AsStringView(name);
  if (rest == "1") return DigestNID::SHA1;
  if (rest == "224") return DigestNID::SHA224;
  if (rest == "256") return DigestNID::SHA256;
  if (rest == "384") return DigestNID::SHA384;
  if (rest == "512") return DigestNID::SHA512;
  return 0;
}

UStringRef<UTF8> DigestNameForNID(std::int32_t nid) {
  const KnownDigest* k = Find(nid);
  if (k == nullptr) throw InvalidHashAlgorithmNID(nid);
  return MakeRef(k->name);
}

bool IsKnownDigestNID(std::int32_t nid) { return Find(nid) != nullptr; }

std::int32_t DigestNIDForLength(std::uint64_t bytes) {
  for (const KnownDigest& k : Known) {
    if (k.bytes == bytes) return k.nid;
  }
  return 0;
}

std::int32_t DigestNIDForHexLength(std::uint64_t digits) { return digits % 2 == 0 ? DigestNIDForLength(digits / 2) : 0; }

UStringRef<UTF8> StandardDigestNameForNID(std::int32_t nid) {
  const KnownDigest* k = Find(nid);
  if (k == nullptr || k->standardName == nullptr) throw InvalidHashAlgorithmNID(nid);
  return MakeRef(k->standardName);
}

std::int32_t DigestNIDForSignatureNID(std::int32_t signatureNID) {
  if (signatureNID <= 65) return DigestNID::SHA1;
  if (signatureNID == 668) return DigestNID::SHA256;
  if (signatureNID == 669) return DigestNID::SHA384;
  return signatureNID;
}

const EVP_MD* DigestForName(UStringRef<UTF8> name) { return DigestForNID(HashAlgorithmNIDFromName(name)); }

const EVP_MD* DigestForNID(std::int32_t nid) {
  CheckOpenSSLInitialized();
  const KnownDigest* k = Find(nid);
  if (k == nullptr) return nullptr;
  // Each digest is registered once; a failed registration is tried again on
  // the next call. After that the answer needs no lock.
  static std::atomic<bool> registered[std::size(Known)];
  static std::mutex registration;
  const std::size_t index = static_cast<std::size_t>(k - Known);
  const EVP_MD* digest = k->get();
  if (registered[index].load(std::memory_order_acquire)) return digest;
  std::lock_guard<std::mutex> hold(registration);
  if (!registered[index].load(std::memory_order_relaxed)) {
    if (EVP_add_digest(digest) == 0) throw EVP_add_digest_Failed();
    registered[index].store(true, std::memory_order_release);
  }
  return digest;
}

const EVP_MD* GetMD5Digest() { return DigestForNID(DigestNID::MD5); }
const EVP_MD* GetSHA1Digest() { return DigestForNID(DigestNID::SHA1); }
const EVP_MD* GetSHA224Digest() { return DigestForNID(DigestNID::SHA224); }
const EVP_MD* GetSHA256Digest() { return DigestForNID(DigestNID::SHA256); }
const EVP_MD* GetSHA384Digest() { return DigestForNID(DigestNID::SHA384); }
const EVP_MD* GetSHA512Digest() { return DigestForNID(DigestNID::SHA512); }
const EVP_MD* GetDefaultDigest() { return GetSHA256Digest(); }
UStringRef<UTF8> DefaultDigestName() { return MakeRef("sha256"); }

void HashAlgorithmSet::Insert(std::int32_t nid) {
  if (nid == 0) return;
  const auto at = std::lower_bound(nids_.begin(), nids_.end(), nid);
  if (at == nids_.end() || *at != nid) nids_.insert(at, nid);
}

void HashAlgorithmSet::Remove(std::int32_t nid) {
  const auto at = std::lower_bound(nids_.begin(), nids_.end(), nid);
  if (at != nids_.end() && *at == nid) nids_.erase(at);
}

bool HashAlgorithmSet::Contains(std::int32_t nid) const {
  return std::binary_search(nids_.begin(), nids_.end(), nid);
}

void HashAlgorithmSet::IntersectWith(const HashAlgorithmSet& other) {
  std::erase_if(nids_, [&other](std::int32_t nid) { return !other.Contains(nid); });
}

void HashAlgorithmSet::UnionWith(const HashAlgorithmSet& other) {
  for (const std::int32_t nid : other.nids_) Insert(nid);
}

HashAlgorithmSet HashAlgorithmSetFromText(UStringRef<UTF8> text) {
  if (AsStringView(text) == "all") return HashAlgorithmSet(DigestNID::SHA1, DigestNID::SHA256);
  return HashAlgorithmSet(HashAlgorithmNIDFromName(text));
}

// --- HashAlgorithmReceiver

void HashAlgorithmReceiver::Begin() {
  target_->Clear();
  length_ = 0;
}

void HashAlgorithmReceiver::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  for (const std::uint8_t* p = begin; p < end; ++p) {
    const std::uint8_t b = *p;
    if (b == ',') {
      EndName();
    } else if (b >= '!') {
      if (length_ == NameCapacity) throw DataOverflow();
      name_[length_++] = Ascii::LowerCaseTable[b];
    }
  }
}

void HashAlgorithmReceiver::EndName() {
  const std::int32_t nid = HashAlgorithmNIDFromName(UStringRef<UTF8>(name_, name_ + length_));
  length_ = 0;
  target_->Insert(nid);  // 0 (no known digest) is not inserted
}
