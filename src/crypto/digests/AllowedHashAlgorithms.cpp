#include "crypto/digests/AllowedHashAlgorithms.h"

#include <openssl/evp.h>

#include <string>

#include "foundation/text/AsciiText.h"
#include "foundation/text/LocaleText.h"
#include "foundation/errors/LogSeam.h"
#include "platform/threads/Locks.h"

namespace {

// Guards the instance's creation and both lists. Recursive: the preference
// reads copy a list under the lock they already hold.
RecursiveMutex& ListsMutex() {
  static RecursiveMutex mutex;
  return mutex;
}
// Made during static initialisation, before any thread can ask for a list.
[[maybe_unused]] RecursiveMutex& earlyMutex = ListsMutex();

CopiedUString<UTF8> Sha1() { return CopiedUString<UTF8>(MakeRef("sha1")); }

}  // namespace

bool IsUsableHashAlgorithmName(UStringRef<UTF8> name) {
  if (HashAlgorithmNIDFromName(name) == 0) return false;
  try {
    const CopiedUString<Local8Bit> local = UTF8ToLocal8Bit(name);
    const std::string text(reinterpret_cast<const char*>(local.Ref().Begin()), local.Ref().Length());
    return EVP_get_digestbyname(text.c_str()) != nullptr;
  } catch (...) {
    return false;
  }
}

// --- HashAlgorithmList

void HashAlgorithmList::Append(UStringRef<UTF8> name) {
  if (HashAlgorithmNIDFromName(name) == 0) throw InvalidHashAlgorithmName(name);
  names_.emplace_back(name);
}

bool HashAlgorithmList::Contains(UStringRef<UTF8> name) const {
  for (const CopiedUString<UTF8>& entry : names_) {
    if (Ascii::EqualIgnoringCase(entry.Ref(), name)) return true;
  }
  return false;
}

CopiedUString<UTF8> HashAlgorithmList::FirstUsable() const {
  for (const CopiedUString<UTF8>& entry : names_) {
    if (IsUsableHashAlgorithmName(entry.Ref())) return entry;
  }
  return Sha1();
}

CopiedUString<UTF8> HashAlgorithmList::LastUsable() const {
  for (auto entry = names_.rbegin(); entry != names_.rend(); ++entry) {
    if (IsUsableHashAlgorithmName(entry->Ref())) return *entry;
  }
  return Sha1();
}

const OpenSSLHashValue* HashAlgorithmList::FindPreferredHash(const std::vector<OpenSSLHashValue>& values) const {
  for (const CopiedUString<UTF8>& entry : names_) {
    for (const OpenSSLHashValue& value : values) {
      if (Ascii::EqualIgnoringCase(DigestNameForNID(value.GetAlgorithm()), entry.Ref()) &&
          IsUsableHashAlgorithmName(entry.Ref())) {
        return &value;
      }
    }
  }
  return nullptr;
}

bool HashAlgorithmList::IndexOf(UStringRef<UTF8> name, const std::vector<UStringRef<UTF8>>& ranges,
                                std::uint64_t& index) {
  for (std::uint64_t i = 0; i < ranges.size(); ++i) {
    if (Ascii::EqualIgnoringCase(ranges[i], name)) {
      index = i;
      return true;
    }
  }
  return false;
}

bool HashAlgorithmList::RankHashText(UStringRef<UTF8> text, const std::vector<UStringRef<UTF8>>& ranges, bool earlier,
                                     std::uint64_t& position) {
  const std::string_view whole = AsStringView(text);
  const std::string_view algorithm = whole.substr(0, whole.find(':'));
  if (algorithm.empty()) return false;
  const auto* b = reinterpret_cast<const std::uint8_t*>(algorithm.data());
  const UStringRef<UTF8> name(b, b + algorithm.size());
  std::uint64_t found = 0;
  if (!IndexOf(name, ranges, found)) return false;
  const bool counts = earlier ? found < position : found >= position;
  if (!counts || !IsUsableHashAlgorithmName(name)) return false;
  position = found;
  return true;
}

// --- AllowedHashAlgorithms

HashAlgorithmList AllowedHashAlgorithms::DefaultDownloadAlgorithms() {
  HashAlgorithmList list;
  for (const char* name : {"sha512", "sha256", "sha1"}) list.Append(MakeRef(name));
  return list;
}

HashAlgorithmList AllowedHashAlgorithms::DefaultSignatureAlgorithms() {
  HashAlgorithmList list;
  for (const char* name : {"sha384", "sha256"}) list.Append(MakeRef(name));
  return list;
}

AllowedHashAlgorithms::AllowedHashAlgorithms()
    : download_(DefaultDownloadAlgorithms()), signature_(DefaultSignatureAlgorithms()) {}

AllowedHashAlgorithms& AllowedHashAlgorithms::Instance() {
  ScopedMutexLock hold(ListsMutex());
  static AllowedHashAlgorithms* instance = new AllowedHashAlgorithms;  // never destroyed
  return *instance;
}

void AllowedHashAlgorithms::ResetToDefaults() {
  ScopedMutexLock hold(ListsMutex());
  download_ = DefaultDownloadAlgorithms();
  signature_ = DefaultSignatureAlgorithms();
}

void AllowedHashAlgorithms::SetLists(const HashAlgorithmList& download, const HashAlgorithmList& signature,
                                     bool allowSHA1) {
  HashAlgorithmList newDownload;
  HashAlgorithmList newSignature;
  for (const CopiedUString<UTF8>& name : download.Names()) {
    if (IsUsableHashAlgorithmName(name.Ref())) newDownload.Append(name.Ref());
  }
  for (const CopiedUString<UTF8>& name : signature.Names()) {
    if (!IsUsableHashAlgorithmName(name.Ref())) continue;
    if (!allowSHA1 && Ascii::EqualIgnoringCase(name.Ref(), MakeRef("sha1"))) continue;
    newSignature.Append(name.Ref());
  }
  ScopedMutexLock hold(ListsMutex());
  download_ = std::move(newDownload);
  signature_ = std::move(newSignature);
}

HashAlgorithmList AllowedHashAlgorithms::GetDownloadAlgorithms() const {
  ScopedMutexLock hold(ListsMutex());
  return download_;
}

HashAlgorithmList AllowedHashAlgorithms::GetSignatureAlgorithms() const {
  ScopedMutexLock hold(ListsMutex());
  return signature_;
}

bool AllowedHashAlgorithms::IsAllowedDownloadAlgorithm(UStringRef<UTF8> name) const {
  return GetDownloadAlgorithms().Contains(name);
}

bool AllowedHashAlgorithms::IsAllowedDownloadAlgorithm(const OpenSSLHashValue& value) const {
  return IsAllowedDownloadAlgorithm(DigestNameForNID(value.GetAlgorithm()));
}

bool AllowedHashAlgorithms::IsAllowedSignatureAlgorithm(UStringRef<UTF8> name) const {
  return GetSignatureAlgorithms().Contains(name);
}

bool AllowedHashAlgorithms::IsAllowedSignatureAlgorithm(const OpenSSLHashValue& value) const {
  return IsAllowedSignatureAlgorithm(DigestNameForNID(value.GetAlgorithm()));
}

CopiedUString<UTF8> AllowedHashAlgorithms::PreferredDownloadAlgorithm() const {
  return GetDownloadAlgorithms().FirstUsable();
}

CopiedUString<UTF8> AllowedHashAlgorithms::PreferredSignatureAlgorithm() const {
  return GetSignatureAlgorithms().FirstUsable();
}

const EVP_MD* AllowedHashAlgorithms::AllowedDownloadDigest(const OpenSSLHashValue& value) const {
  return IsAllowedDownloadAlgorithm(value) ? DigestForNID(value.GetAlgorithm()) : nullptr;
}

const EVP_MD* AllowedHashAlgorithms::AllowedSignatureDigest(const OpenSSLHashValue& value) const {
  return IsAllowedSignatureAlgorithm(value) ? DigestForNID(value.GetAlgorithm()) : nullptr;
}

const EVP_MD* AllowedHashAlgorithms::FirstDownloadDigest() const {
  const HashAlgorithmList list = GetDownloadAlgorithms();
  return list.IsEmpty() ? nullptr : DigestForName(list.Names().front().Ref());
}

const EVP_MD* AllowedHashAlgorithms::FirstSignatureDigest() const {
  const HashAlgorithmList list = GetSignatureAlgorithms();
  return list.IsEmpty() ? nullptr : DigestForName(list.Names().front().Ref());
}

void AllowedHashAlgorithms::UpgradeSignatureAlgorithms() {
  ScopedMutexLock hold(ListsMutex());
  const std::int32_t preferred = HashAlgorithmNIDFromName(signature_.FirstUsable().Ref());
  const HashAlgorithmList defaults = DefaultSignatureAlgorithms();
  if (HashAlgorithmNIDFromName(defaults.FirstUsable().Ref()) == preferred) return;
  HashAlgorithmList upgraded;
  for (const CopiedUString<UTF8>& name : defaults.Names()) {
    if (HashAlgorithmNIDFromName(name.Ref()) == preferred) break;
    if (IsUsableHashAlgorithmName(name.Ref())) upgraded.Append(name.Ref());
  }
  for (const CopiedUString<UTF8>& name : signature_.Names()) {
    if (IsUsableHashAlgorithmName(name.Ref())) upgraded.Append(name.Ref());
  }
  signature_ = std::move(upgraded);
}

bool SameHashAlgorithms(const HashAlgorithmList& a, const HashAlgorithmList& b) {
  if (a.Count() != b.Count()) return false;
  for (std::size_t i = 0; i < a.Count(); ++i) {
    if (HashAlgorithmNIDFromName(a.Names()[i].Ref()) != HashAlgorithmNIDFromName(b.Names()[i].Ref())) return false;
  }
  return true;
}

bool ApplyAllowedHashAlgorithms(const HashAlgorithmList& download, const HashAlgorithmList& signature) {
  AllowedHashAlgorithms& allowed = AllowedHashAlgorithms::Instance();
  if (SameHashAlgorithms(allowed.GetDownloadAlgorithms(), download) &&
      SameHashAlgorithms(allowed.GetSignatureAlgorithms(), signature)) {
    return false;
  }
  allowed.SetLists(download, signature, false);
  LogAllowedHashAlgorithms();
  return true;
}

namespace {

CopiedUString<UTF8> Joined(const char* title, const HashAlgorithmList& list) {
  CopiedUString<UTF8> line(MakeRef(title));
  bool first = true;
  for (const CopiedUString<UTF8>& name : list.Names()) {
    if (!first) line.AppendText(MakeRef(", "));
    line.AppendText(name.Ref());
    first = false;
  }
  return line;
}

}  // namespace

void LogAllowedHashAlgorithms() {
  if (!IsLogCategoryEnabled("critical")) return;
  const AllowedHashAlgorithms& allowed = AllowedHashAlgorithms::Instance();
  LogMessage("critical") << Joined("Signature Algorithms: ", allowed.GetSignatureAlgorithms()).Ref();
  LogMessage("critical") << Joined("Download Algorithms: ", allowed.GetDownloadAlgorithms()).Ref();
}
