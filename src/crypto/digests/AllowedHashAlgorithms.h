#pragma once
// The digest algorithms the deployment accepts, in order of preference, for
// checking signatures and for checking downloads. The action masthead sets
// both lists; until it does, and when a check falls back, the built-in
// defaults hold: downloads sha512, sha256, sha1; signatures sha384, sha256.
//
//   if (!AllowedHashAlgorithms::Instance().IsAllowedSignatureAlgorithm(value)) refuse();
//   const EVP_MD* d = AllowedHashAlgorithms::Instance().FirstSignatureDigest();
//
// Every read hands out a copy made under the one process-wide lock, so no
// caller ever holds a reference into a list that another thread replaces.
#include <cstdint>
#include <vector>

#include "crypto/digests/HashValue.h"
#include "foundation/text/UString.h"

// Whether the crypto library knows a digest of that name and the name gives
// one of the system's digest NIDs: "sha256" is usable, "pgp-sha1" is not.
bool IsUsableHashAlgorithmName(UStringRef<UTF8> name);

// Digest names in the order and spelling given; duplicates allowed.
class HashAlgorithmList {
 public:
  // InvalidHashAlgorithmName when the name gives no digest NID.
  void Append(UStringRef<UTF8> name);
  // ASCII case ignored; names are compared as text, not by NID.
  bool Contains(UStringRef<UTF8> name) const;
  // The first (last) usable entry, or "sha1" when none is.
  CopiedUString<UTF8> FirstUsable() const;
  CopiedUString<UTF8> LastUsable() const;
  // The value to check with: the list's order decides, then the values'
  // order. Null when no value's algorithm name is a usable entry.
  // InvalidHashAlgorithmNID for a value without a known algorithm.
  const OpenSSLHashValue* FindPreferredHash(const std::vector<OpenSSLHashValue>& values) const;
  // Position of the first range equal to the name (ASCII case ignored).
  static bool IndexOf(UStringRef<UTF8> name, const std::vector<UStringRef<UTF8>>& ranges, std::uint64_t& index);
  // Ranks "algorithm:value" text by its algorithm's position in the ranges:
  // with `earlier` a position below `position` counts, otherwise one at or
  // above it; a counted position of a usable name replaces `position`.
  static bool RankHashText(UStringRef<UTF8> text, const std::vector<UStringRef<UTF8>>& ranges, bool earlier,
                           std::uint64_t& position);

  const std::vector<CopiedUString<UTF8>>& Names() const { return names_; }
  bool IsEmpty() const { return names_.empty(); }
  std::size_t Count() const { return names_.size(); }
  void Clear() { names_.clear(); }

 private:
  std::vector<CopiedUString<UTF8>> names_;
};

class AllowedHashAlgorithms {
 public:
  static AllowedHashAlgorithms& Instance();

  void ResetToDefaults();
  // Both lists replaced: each usable name kept in order; "sha1" (any case)
  // is dropped from the signature list unless allowSHA1 is set.
  void SetLists(const HashAlgorithmList& download, const HashAlgorithmList& signature, bool allowSHA1);
  HashAlgorithmList GetDownloadAlgorithms() const;
  HashAlgorithmList GetSignatureAlgorithms() const;

  bool IsAllowedDownloadAlgorithm(UStringRef<UTF8> name) const;
  bool IsAllowedDownloadAlgorithm(const OpenSSLHashValue& value) const;
  bool IsAllowedSignatureAlgorithm(UStringRef<UTF8> name) const;
  bool IsAllowedSignatureAlgorithm(const OpenSSLHashValue& value) const;
  CopiedUString<UTF8> PreferredDownloadAlgorithm() const;
  CopiedUString<UTF8> PreferredSignatureAlgorithm() const;
  // The library's digest for the value's algorithm when the list allows it,
  // else null.
  const EVP_MD* AllowedDownloadDigest(const OpenSSLHashValue& value) const;
  const EVP_MD* AllowedSignatureDigest(const OpenSSLHashValue& value) const;
  // DigestForName of the list's first entry; null for an empty list.
  const EVP_MD* FirstDownloadDigest() const;
  const EVP_MD* FirstSignatureDigest() const;
  // Puts the default signature names that the defaults prefer to the
  // current first choice ahead of the list: [sha1] becomes
  // [sha384, sha256, sha1].
  void UpgradeSignatureAlgorithms();

  static HashAlgorithmList DefaultDownloadAlgorithms();
  static HashAlgorithmList DefaultSignatureAlgorithms();

 private:
  AllowedHashAlgorithms();

  HashAlgorithmList download_;
  HashAlgorithmList signature_;
};

// Same length and, position by position, the same digest NID.
bool SameHashAlgorithms(const HashAlgorithmList& a, const HashAlgorithmList& b);
// Brings the process's lists in line with the masthead's: when either
// differs (download compared first), both are replaced (SetLists, sha1 never
// allowed for signatures) and logged. Returns whether they were replaced.
// The masthead code passes the default lists when it cannot read the
// masthead.
bool ApplyAllowedHashAlgorithms(const HashAlgorithmList& download, const HashAlgorithmList& signature);
// Critical lines "Signature Algorithms: " and "Download Algorithms: ", each
// with the current list's names joined by ", ".
void LogAllowedHashAlgorithms();
