/*
 * Converts certificate times to DateTime and gives the program's own object identifiers their
 * numeric ids in the crypto library.
 */
#include "crypto/PendingShims.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <mutex>

DateTime DateTimeFromASN1Time(const ASN1_TIME* time) {
  if (time == nullptr) throw InvalidASN1_TIME();
  const unsigned char* d = ASN1_STRING_get0_data(time);
  int n = ASN1_STRING_length(time);
  // Only the two UTC forms with seconds pass, told apart by length: 13 characters with a two-digit
  // year, 15 with four. Offsets and fractions are refused.
  if (d == nullptr || (n != 13 && n != 15) || d[n - 1] != 'Z') throw InvalidASN1_TIME();
  for (int i = 0; i < n - 1; ++i)
    if (d[i] < '0' || d[i] > '9') throw InvalidASN1_TIME();
  auto two = [&](int i) { return (d[i] - '0') * 10 + (d[i + 1] - '0'); };
  int year, o;
  if (n == 15) {
    year = two(0) * 100 + two(2);
    o = 4;
  } else {
    year = two(0);
    // 49 becomes 2049 and 50 becomes 1950.
    year += year < 50 ? 2000 : 1900;
    // o is the offset of the month, so the fields after the year share one set of positions.
    o = 2;
  }
  DateTime result;
  result.date = Date(static_cast<std::uint8_t>(two(o + 2)), static_cast<Month>(two(o)),
                     static_cast<std::uint32_t>(year));
  result.time.hour = static_cast<std::uint8_t>(two(o + 4));
  result.time.minute = static_cast<std::uint8_t>(two(o + 6));
  result.time.second = static_cast<std::uint8_t>(two(o + 8));
  // Digits alone don't make a date; this refuses values such as month 13.
  if (!result.IsValid()) throw InvalidASN1_TIME();
  return result;
}

namespace {
int Register(const char* oid, const char* sn, const char* ln) {
  // One lock for all callers keeps the lookup and the creation together, so two threads cannot
  // both try to create an identifier.
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  int nid = OBJ_txt2nid(oid);
  if (nid != NID_undef) return nid;
  return OBJ_create(oid, sn, ln);
}
}  // namespace

int VLTIndirectRevocationListNID() {
  static int nid = Register("1.3.6.1.4.1.1726455.4", "vlt indirect revocation list", "VLT Indirect Revocation List");
  return nid;
}
int VLTCRLSupportingCertificatesNID() {
  static int nid =
      Register("1.3.6.1.4.1.1726455.7", "vlt crl supporting certificates", "VLT CRL Supporting Certificates");
  return nid;
}
int VLTClientCertificateVersionNID() {
  static int nid =
      Register("1.3.6.1.4.1.1726455.13", "vlt client certificate version", "VLT Client Certificate Version");
  return nid;
}
