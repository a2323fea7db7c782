#pragma once
// ASN.1 values through the crypto library: bit strings, integers, octet
// strings and times, each in a single owner, each failing call with its own
// exception.
//
//   ASN1IntegerPtr one = MakeASN1Integer(1);
//   ASN1TimePtr later = ASN1TimeFromNow(3600);
//   DateTime when = DateTimeFromASN1Time(X509_get0_notAfter(certificate));
#include <cstdint>
#include <memory>

#include "crypto/setup/CryptoOwners.h"
#include "crypto/setup/OpenSSLError.h"
#include "encoding/DateTime.h"
#include "foundation/streams/ByteStreams.h"

VLT_DECLARE_EXCEPTION(NewASN1BitStringFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(ASN1BitStringSetBitFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(NewASN1IntegerFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(ASN1IntegerSetFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(NewASN1OctetStringFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(DuplicateASN1OctetStringFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(ASN1OctetStringSetFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(NewASN1UTCTimeNowFailed, OpenSSLError);
VLT_DECLARE_EXCEPTION(NewASN1UTCTimeFailed, OpenSSLError);
// Not a 13-character UTCTime or 15-character GeneralizedTime of digits and a
// final 'Z' naming a valid date and time.
VLT_DECLARE_EXCEPTION(InvalidASN1_TIME, DebuggableException);

// Releases any ASN.1 string type (bit and octet strings, integers, times).
struct FreeASN1String {
  void operator()(ASN1_STRING* value) const noexcept;
};
using ASN1BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, FreeASN1String>;
using ASN1IntegerPtr = std::unique_ptr<ASN1_INTEGER, FreeASN1String>;
using ASN1OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, FreeASN1String>;
using ASN1TimePtr = std::unique_ptr<ASN1_TIME, FreeASN1String>;

ASN1BitStringPtr NewASN1BitString();
bool ASN1BitStringGetBit(const ASN1_BIT_STRING* bits, int n);
// The string grows as needed.
void ASN1BitStringSetBit(ASN1_BIT_STRING* bits, int n, bool value);

ASN1IntegerPtr NewASN1Integer();
void ASN1IntegerSet(ASN1_INTEGER* integer, std::int64_t value);
// The value; -1 when it does not fit 64 signed bits; 0 for null.
std::int64_t ASN1IntegerGet(const ASN1_INTEGER* integer);
ASN1IntegerPtr MakeASN1Integer(std::int64_t value);

ASN1OctetStringPtr NewASN1OctetString();
ASN1OctetStringPtr DuplicateASN1OctetString(const ASN1_OCTET_STRING* string);
// The bytes of any ASN.1 string, valid while it lives; empty for null.
ByteRange ASN1OctetStringBytes(const ASN1_STRING* string);
void ASN1OctetStringSet(ASN1_OCTET_STRING* string, ByteRange bytes);
ASN1OctetStringPtr MakeASN1OctetString(ByteRange bytes);

// UTCTime for the years 1950 to 2049, GeneralizedTime otherwise.
ASN1TimePtr ASN1TimeNow();
ASN1TimePtr ASN1TimeFromNow(std::int64_t seconds);
ASN1TimePtr ASN1TimeFromDateTime(const DateTime& dateTime);
// The time in UTC (zone offset 0); InvalidASN1_TIME for null or malformed.
DateTime DateTimeFromASN1Time(const ASN1_TIME* time);
