#include "crypto/x509/NameEquivalence.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include "crypto/trust/BuiltInCertificates.h"
#include "crypto/x509/Certificates.h"
#include "foundation/streams/Codecs.h"

namespace {

// The value prefixes of the subject entries that re-issued deployment
// certificates add or change.
constexpr std::string_view kIgnoredPrefixes[] = {"CustomActions:", "CustomRetrievedProperties:"};

bool IsNameSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
int Lower(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

int ComparePrintable(const std::uint8_t* a, const std::uint8_t* aEnd, const std::uint8_t* b, const std::uint8_t* bEnd) {
  while (a < aEnd && IsNameSpace(*a)) ++a;
  while (b < bEnd && IsNameSpace(*b)) ++b;
  while (aEnd > a && IsNameSpace(aEnd[-1])) --aEnd;
  while (bEnd > b && IsNameSpace(bEnd[-1])) --bEnd;
  while (a < aEnd && b < bEnd) {
    int difference = Lower(*a) - Lower(*b);
    if (difference != 0) return difference;
    ++a;
    ++b;
    // A run of white space matches a run of any length.
    if (a < aEnd && b < bEnd && IsNameSpace(*a) && IsNameSpace(*b)) {
      while (a < aEnd && IsNameSpace(*a)) ++a;
      while (b < bEnd && IsNameSpace(*b)) ++b;
    }
  }
  return static_cast<int>(aEnd - a) - static_cast<int>(bEnd - b);
}

int CompareValues(const X509_NAME_ENTRY* ea, const X509_NAME_ENTRY* eb) {
  const ASN1_STRING* va = X509_NAME_ENTRY_get_data(ea);
  const ASN1_STRING* vb = X509_NAME_ENTRY_get_data(eb);
  int ta = ASN1_STRING_type(va);
  int tb = ASN1_STRING_type(vb);
  if (ta != tb) return ta - tb;
  const std::uint8_t* da = ASN1_STRING_get0_data(va);
  const std::uint8_t* db = ASN1_STRING_get0_data(vb);
  int la = ASN1_STRING_length(va);
  int lb = ASN1_STRING_length(vb);
  if (ta == V_ASN1_PRINTABLESTRING) return ComparePrintable(da, da + la, db, db + lb);
  if (la != lb) return la - lb;
  if (ta == V_ASN1_IA5STRING && OBJ_obj2nid(X509_NAME_ENTRY_get_object(ea)) == NID_pkcs9_emailAddress) {
    for (int i = 0; i < la; ++i)
      if (int d = Lower(da[i]) - Lower(db[i])) return d;
    return 0;
  }
  return la == 0 ? 0 : std::memcmp(da, db, static_cast<std::size_t>(la));
}

// The position of the entry at `position` or below that is not ignored,
// counting the skipped ones in `skipped`; -1 when none is left.
int NextComparedEntry(const X509_NAME* name, int position, int& skipped) {
  while (position >= 0 && IsIgnoredNameEntry(X509_NAME_get_entry(name, position))) {
    ++skipped;
    --position;
  }
  return position;
}

struct BuiltInCertificates {
  X509Ptr slots[8];
  std::vector<BuiltInCertificatePair> pairs;
};

std::mutex builtInMutex;
BuiltInCertificates* builtIn = nullptr;  // released at exit by the holder below

struct BuiltInRelease {
  ~BuiltInRelease() {
    delete builtIn;
    builtIn = nullptr;
  }
} builtInRelease;

}  // namespace

bool IsIgnoredNameEntry(const X509_NAME_ENTRY* entry) noexcept {
  const ASN1_STRING* value = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
  if (value == nullptr || ASN1_STRING_type(value) != V_ASN1_PRINTABLESTRING) return false;
  const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
  std::size_t length = static_cast<std::size_t>(ASN1_STRING_length(value));
  for (std::string_view prefix : kIgnoredPrefixes) {
    std::size_t n = std::min(length, prefix.size());
    if (n == 0 || std::memcmp(data, prefix.data(), n) == 0) return true;
  }
  return false;
}

int RelaxedNameCompare(const X509_NAME* a, const X509_NAME* b) noexcept {
  int na = X509_NAME_entry_count(a);
  int nb = X509_NAME_entry_count(b);
  if (na <= 0 || nb <= 0) return na - nb;
  int k = 0, sa = 0, sb = 0;
  do {
    int ia = NextComparedEntry(a, na - k - sa - 1, sa);
    int ib = NextComparedEntry(b, nb - k - sb - 1, sb);
    // A name whose remaining entries were all ignored: the counts below
    // decide (equal only when both ran out).
    if (ia < 0 || ib < 0) break;
    const X509_NAME_ENTRY* ea = X509_NAME_get_entry(a, ia);
    const X509_NAME_ENTRY* eb = X509_NAME_get_entry(b, ib);
    if (int d = CompareValues(ea, eb)) return d;
    if (int d = X509_NAME_ENTRY_set(ea) - X509_NAME_ENTRY_set(eb)) return d;
    if (int d = OBJ_cmp(X509_NAME_ENTRY_get_object(ea), X509_NAME_ENTRY_get_object(eb))) return d;
    ++k;
  } while (k < na - sa && k < nb - sb);
  return (na - sa) - (nb - sb);
}

int EquivalentNameCompare(const X509_NAME* a, const X509_NAME* b) noexcept {
  try {
    for (const auto& pair : BuildBuiltInCertificates()) {
      const X509_NAME* first = X509_get_subject_name(pair.first);
      const X509_NAME* second = X509_get_subject_name(pair.second);
      bool aInPair = RelaxedNameCompare(a, first) == 0 || RelaxedNameCompare(a, second) == 0;
      if (aInPair && (RelaxedNameCompare(b, first) == 0 || RelaxedNameCompare(b, second) == 0)) return 0;
    }
  } catch (...) {
    // Built-in certificates that do not parse give no pairs to honour.
  }
  return RelaxedNameCompare(a, b);
}

int CompareStoreObjects(const X509_OBJECT* const* a, const X509_OBJECT* const* b) {
  int ta = X509_OBJECT_get_type(*a);
  int tb = X509_OBJECT_get_type(*b);
  if (ta != tb) return ta - tb;
  if (ta == X509_LU_X509)
    return EquivalentNameCompare(X509_get_subject_name(X509_OBJECT_get0_X509(*a)),
                                 X509_get_subject_name(X509_OBJECT_get0_X509(*b)));
  if (ta == X509_LU_CRL) return X509_CRL_cmp(X509_OBJECT_get0_X509_CRL(*a), X509_OBJECT_get0_X509_CRL(*b));
  return 0;
}

const std::vector<BuiltInCertificatePair>& BuildBuiltInCertificates() {
  std::lock_guard<std::mutex> guard(builtInMutex);
  if (builtIn == nullptr) {
    // Parsed into a fresh holder, so a failure releases what was parsed and
    // leaves the next call to try again.
    auto made = std::make_unique<BuiltInCertificates>();
    for (int i = 0; i < 8; ++i) made->slots[i] = X509FromBase64DER(MakeRef(BuiltInCertificateTexts[i]));
    for (int i = 0; i < 8; i += 2) made->pairs.push_back({made->slots[i].get(), made->slots[i + 1].get()});
    builtIn = made.release();
  }
  return builtIn->pairs;
}
