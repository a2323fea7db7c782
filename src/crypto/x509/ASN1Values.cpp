#include "crypto/x509/ASN1Values.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <ctime>
#include <limits>

#include "crypto/setup/CryptoSetup.h"

void FreeASN1String::operator()(ASN1_STRING* value) const noexcept { ASN1_STRING_free(value); }

ASN1BitStringPtr NewASN1BitString() {
  CheckOpenSSLInitialized();
  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  if (bits == nullptr) throw NewASN1BitStringFailed();
  return ASN1BitStringPtr(bits);
}

bool ASN1BitStringGetBit(const ASN1_BIT_STRING* bits, int n) { return ASN1_BIT_STRING_get_bit(bits, n) == 1; }

void ASN1BitStringSetBit(ASN1_BIT_STRING* bits, int n, bool value) {
  if (ASN1_BIT_STRING_set_bit(bits, n, value ? 1 : 0) != 1) throw ASN1BitStringSetBitFailed();
}

ASN1IntegerPtr NewASN1Integer() {
  CheckOpenSSLInitialized();
  ASN1_INTEGER* integer = ASN1_INTEGER_new();
  if (integer == nullptr) throw NewASN1IntegerFailed();
  return ASN1IntegerPtr(integer);
}

void ASN1IntegerSet(ASN1_INTEGER* integer, std::int64_t value) {
  if (ASN1_INTEGER_set_int64(integer, value) != 1) throw ASN1IntegerSetFailed();
}

std::int64_t ASN1IntegerGet(const ASN1_INTEGER* integer) {
  if (integer == nullptr) return 0;
  std::int64_t value = 0;
  // A value too large is an answer (-1), not a failure: the reason the
  // library queues for it is dropped again.
  ERR_set_mark();
  const bool fits = ASN1_INTEGER_get_int64(&value, integer) == 1;
  ERR_pop_to_mark();
  return fits ? value : -1;
}

ASN1IntegerPtr MakeASN1Integer(std::int64_t value) {
  ASN1IntegerPtr integer = NewASN1Integer();
  ASN1IntegerSet(integer.get(), value);
  return integer;
}

ASN1OctetStringPtr NewASN1OctetString() {
  CheckOpenSSLInitialized();
  ASN1_OCTET_STRING* string = ASN1_OCTET_STRING_new();
  if (string == nullptr) throw NewASN1OctetStringFailed();
  return ASN1OctetStringPtr(string);
}

ASN1OctetStringPtr DuplicateASN1OctetString(const ASN1_OCTET_STRING* string) {
  CheckOpenSSLInitialized();
  ASN1_OCTET_STRING* copy = string != nullptr ? ASN1_OCTET_STRING_dup(string) : nullptr;
  if (copy == nullptr) throw DuplicateASN1OctetStringFailed();
  return ASN1OctetStringPtr(copy);
}

ByteRange ASN1OctetStringBytes(const ASN1_STRING* string) {
  if (string == nullptr) return ByteRange();
  const std::uint8_t* data = ASN1_STRING_get0_data(string);
  return ByteRange(data, data + ASN1_STRING_length(string));
}

void ASN1OctetStringSet(ASN1_OCTET_STRING* string, ByteRange bytes) {
  const std::uint64_t length = bytes.Length();
  if (length > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
      ASN1_OCTET_STRING_set(string, bytes.IsEmpty() ? nullptr : bytes.begin, static_cast<int>(length)) != 1) {
    throw ASN1OctetStringSetFailed();
  }
}

ASN1OctetStringPtr MakeASN1OctetString(ByteRange bytes) {
  ASN1OctetStringPtr string = NewASN1OctetString();
  ASN1OctetStringSet(string.get(), bytes);
  return string;
}

ASN1TimePtr ASN1TimeNow() {
  CheckOpenSSLInitialized();
  ASN1_TIME* time = X509_gmtime_adj(nullptr, 0);
  if (time == nullptr) throw NewASN1UTCTimeNowFailed();
  return ASN1TimePtr(time);
}

ASN1TimePtr ASN1TimeFromNow(std::int64_t seconds) {
  CheckOpenSSLInitialized();
  ASN1_TIME* time = X509_gmtime_adj(nullptr, static_cast<long>(seconds));
  if (time == nullptr) throw NewASN1UTCTimeFailed();
  return ASN1TimePtr(time);
}

ASN1TimePtr ASN1TimeFromDateTime(const DateTime& dateTime) {
  CheckOpenSSLInitialized();
  const TimePoint microseconds = dateTime.ToTimePoint();
  // Whole seconds, rounded towards the past.
  std::int64_t seconds = microseconds / 1000000;
  if (microseconds % 1000000 < 0) --seconds;
  ASN1_TIME* time = ASN1_TIME_set(nullptr, static_cast<time_t>(seconds));
  if (time == nullptr) throw NewASN1UTCTimeFailed();
  return ASN1TimePtr(time);
}

DateTime DateTimeFromASN1Time(const ASN1_TIME* time) {
  const ByteRange text = ASN1OctetStringBytes(time);
  const std::uint64_t length = text.Length();
  if (time == nullptr || (length != 13 && length != 15) || text.begin[length - 1] != 'Z') throw InvalidASN1_TIME();
  for (std::uint64_t i = 0; i + 1 < length; ++i) {
    if (text.begin[i] < '0' || text.begin[i] > '9') throw InvalidASN1_TIME();
  }
  const auto two = [&text](std::uint64_t at) { return (text.begin[at] - '0') * 10 + (text.begin[at + 1] - '0'); };
  std::uint64_t at = 0;
  std::uint32_t year = 0;
  if (length == 15) {
    year = static_cast<std::uint32_t>(two(0) * 100 + two(2));
    at = 4;
  } else {
    const int yy = two(0);
    year = static_cast<std::uint32_t>(yy < 50 ? 2000 + yy : 1900 + yy);
    at = 2;
  }
  DateTime result;
  result.date = Date(static_cast<std::uint8_t>(two(at + 2)), static_cast<Month>(two(at)), year);
  result.time = TimeOfDay(static_cast<std::uint8_t>(two(at + 4)), static_cast<std::uint8_t>(two(at + 6)),
                          static_cast<std::uint8_t>(two(at + 8)));
  result.zoneOffset = 0;
  result.zoneInterval = 0;
  if (!result.IsValid()) throw InvalidASN1_TIME();
  return result;
}
