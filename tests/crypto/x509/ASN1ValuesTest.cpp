/*
 * Checks the wrappers for ASN.1 times, integers, bit strings and octet strings, and the X.509
 * attributes, names and extensions built from them. The tests build values through the wrappers
 * and then look at them through OpenSSL's own accessors, through the stored bytes or through the
 * thrown exception type, so a wrapper is seldom judged only by its own counterpart. Helpers supply
 * unvalidated time strings, a fixed digest and a string copy of a byte range. The tests keep no
 * objects in common, but they do share OpenSSL's per-thread error queue, which one test requires
 * to be empty and another clears after a provoked failure.
 */
#include "crypto/x509/ASN1Values.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <vector>

#include "crypto/x509/X509Attributes.h"

namespace asn1_values_test {

namespace {

// The length alone picks the type: 13 characters, as in "491231235959Z", give a UTCTime, and other
// lengths give a GeneralizedTime. ASN1_STRING_set copies the characters without parsing them, so
// malformed times can reach the reader under test; a validating setter would stop them here.
ASN1TimePtr TimeText(const char* text) {
  ASN1TimePtr time(ASN1_STRING_type_new(std::char_traits<char>::length(text) == 13 ? V_ASN1_UTCTIME
                                                                                     : V_ASN1_GENERALIZEDTIME));
  ASN1_STRING_set(time.get(), text, -1);
  return time;
}

std::string Text(ByteRange r) { return std::string(reinterpret_cast<const char*>(r.begin), r.Length()); }

TEST(ASN1Values, TimesReadAsUTC) {
  // Two-digit years turn over at 50: "49" reads as 2049 and "50" as 1950, so 2050 needs the
  // four-digit form. The last row is a real leap day.
  const struct {
    const char* text;
    int day, month, year, hour, minute, second;
  } valid[] = {
      {"491231235959Z", 31, 12, 2049, 23, 59, 59},
      {"500101000000Z", 1, 1, 1950, 0, 0, 0},
      {"20500101000000Z", 1, 1, 2050, 0, 0, 0},
      {"20240229120000Z", 29, 2, 2024, 12, 0, 0},
  };
  for (const auto& c : valid) {
    const DateTime d = DateTimeFromASN1Time(TimeText(c.text).get());
    EXPECT_EQ(d.date.day, c.day) << c.text;
    EXPECT_EQ(d.date.month, static_cast<Month>(c.month)) << c.text;
    EXPECT_EQ(d.date.year, static_cast<std::uint32_t>(c.year)) << c.text;
    EXPECT_EQ(d.time.hour, c.hour) << c.text;
    EXPECT_EQ(d.time.minute, c.minute) << c.text;
    EXPECT_EQ(d.time.second, c.second) << c.text;
    EXPECT_EQ(d.zoneOffset, 0);
  }
  // One defect each: no seconds, an offset in place of Z, month 13, a letter among the seconds, 29
  // February in a common year, second 60, and fractional seconds.
  for (const char* bad : {"4912312359Z", "491231235959+0100", "20501301000000Z", "2050010100000xZ",
                          "20230229000000Z", "491231235960Z", "20500101000000.5Z"}) {
    EXPECT_THROW(DateTimeFromASN1Time(TimeText(bad).get()), InvalidASN1_TIME) << bad;
  }
  EXPECT_THROW(DateTimeFromASN1Time(nullptr), InvalidASN1_TIME);
}

TEST(ASN1Values, TimesMadeFromNowAndFromADate) {
  const std::time_t now = std::time(nullptr);
  int days = 0;
  int seconds = 0;
  // A null start means the current time, so the result is target minus now, about 0 days and -7200
  // seconds. Days and seconds carry the same sign and can be added up; the bound of -7000 leaves
  // 200 seconds for a slow run.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, ASN1TimeFromNow(-7200).get()), 1);
  EXPECT_LT(days * 86400 + seconds, -7000) << "in the past";
  // The clock was read before the time was made, and the five seconds of slack keep the strict
  // comparison true when both fall in the same second. An error result is negative and fails here
  // too.
  EXPECT_GT(ASN1_TIME_cmp_time_t(ASN1TimeNow().get(), now - 5), 0);

  DateTime d;
  d.date = Date(1, 1, 2050);  // beyond 2049: GeneralizedTime
  d.time = TimeOfDay(0, 0, 0);
  ASN1TimePtr later = ASN1TimeFromDateTime(d);
  EXPECT_EQ(Text(ASN1OctetStringBytes(later.get())), "20500101000000Z");
  d.date = Date(31, 12, 2049);
  d.time = TimeOfDay(23, 59, 59);
  d.zoneOffset = 3600;  // one hour east: 22:59:59 UTC
  // The same hour in microseconds, next to the offset in seconds. 3600 * 1000000 is 3,600,000,000,
  // too large for a 32-bit int, hence the LL.
  d.zoneInterval = 3600LL * 1000000;
  EXPECT_EQ(Text(ASN1OctetStringBytes(ASN1TimeFromDateTime(d).get())), "491231225959Z");
}

TEST(ASN1Values, IntegersBitsAndOctetStrings) {
  EXPECT_EQ(ASN1IntegerGet(MakeASN1Integer(-42).get()), -42);
  EXPECT_EQ(ASN1IntegerGet(MakeASN1Integer(INT64_MAX).get()), INT64_MAX);
  EXPECT_EQ(ASN1IntegerGet(nullptr), 0);
  ASN1IntegerPtr big(ASN1_INTEGER_new());
  // Twelve bytes make a 96-bit number, which cannot fit in 64 bits. The getter answers -1, the
  // same result as for a stored -1, so a caller cannot tell the two apart by the value.
  const unsigned char huge[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASN1_STRING_set(big.get(), huge, sizeof huge);
  EXPECT_EQ(ASN1IntegerGet(big.get()), -1);
  // This reads the oldest entry of the thread's error queue, so an error left behind by any
  // earlier step on this thread would fail the check as well.
  EXPECT_EQ(ERR_peek_error(), 0u) << "an answer, not a failure";

  ASN1BitStringPtr bits = NewASN1BitString();
  // Bits count from the most significant one of the first byte: bit 9 is mask 0x40 of the second
  // byte. Setting it grows the string to two bytes, bit 8 beside it stays clear, and bit 100
  // beyond the end reads as clear.
  ASN1BitStringSetBit(bits.get(), 9, true);
  EXPECT_TRUE(ASN1BitStringGetBit(bits.get(), 9));
  EXPECT_FALSE(ASN1BitStringGetBit(bits.get(), 8));
  EXPECT_FALSE(ASN1BitStringGetBit(bits.get(), 100));

  ASN1OctetStringPtr s = MakeASN1OctetString(ByteRange(std::string_view("bytes")));
  ASN1OctetStringPtr copy = DuplicateASN1OctetString(s.get());
  // Emptying the source shows that the duplicate has its own bytes.
  ASN1OctetStringSet(s.get(), ByteRange());
  EXPECT_EQ(Text(ASN1OctetStringBytes(copy.get())), "bytes");
  EXPECT_EQ(ASN1OctetStringBytes(s.get()).Length(), 0u);
  EXPECT_THROW(DuplicateASN1OctetString(nullptr), DuplicateASN1OctetStringFailed);
}

// No hash is computed: 32 equal bytes have the length of a SHA-256 digest and are easy to
// recognise inside the attribute.
OpenSSLHashValue Digest() {
  OpenSSLHashValue v;
  const std::string bytes(32, '\x5a');
  v.Assign(ByteRange(std::string_view(bytes)), DigestNID::SHA256);
  return v;
}

TEST(X509Attributes, SignedAttributesInStackOrderAndDerSetOrder) {
  ASN1TimePtr time = ASN1TimeNow();
  X509AttributeStackPtr attributes = MakeSignedAttributes(NID_pkcs7_data, time, Digest());
  EXPECT_FALSE(time) << "taken over";
  ASSERT_EQ(sk_X509_ATTRIBUTE_num(attributes.get()), 3);
  // The order in which the stack is built, which also fixes index 2 as the message digest for the
  // lookup below.
  const int expected[] = {NID_pkcs9_contentType, NID_pkcs9_signingTime, NID_pkcs9_messageDigest};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(attributes.get(), i))), expected[i]);
  }
  const ASN1_TYPE* digestValue = X509_ATTRIBUTE_get0_type(sk_X509_ATTRIBUTE_value(attributes.get(), 2), 0);
  EXPECT_EQ(Text(ASN1OctetStringBytes(digestValue->value.octet_string)), std::string(32, '\x5a'));

  const std::uint64_t size = SignedAttributesSize(attributes.get());
  // Eight extra bytes of 0xEE stand behind the measured size, so a write past it would change
  // der[size].
  std::vector<std::uint8_t> der(size + 8, 0xEE);
  ByteCursor out(der.data(), der.data() + der.size());
  WriteSignedAttributes(out, attributes.get());
  EXPECT_EQ(out.Used(), size);
  EXPECT_EQ(der[0], 0x31) << "SET OF";
  EXPECT_EQ(der[size], 0xEE) << "nothing beyond the measured size";
  // DER set order: the elements sorted by their encodings, so each element's
  // bytes are not below the previous one's.
  const unsigned char* p = der.data();
  // Decoding keeps the elements in the order of the bytes, so this stack shows the written order,
  // whatever the order in the source stack. The call advances p, which is why it gets a pointer of
  // its own.
  X509AttributeStackPtr back(reinterpret_cast<stack_st_X509_ATTRIBUTE*>(
      ASN1_item_d2i(nullptr, &p, static_cast<long>(size), ASN1_ITEM_rptr(PKCS7_ATTR_SIGN))));
  ASSERT_TRUE(back);
  std::vector<std::string> encodings;
  for (int i = 0; i < 3; ++i) {
    unsigned char* e = nullptr;
    // With a null output pointer the library allocates the buffer, and the test must free it. The
    // string is built with the explicit length because DER may contain zero bytes; std::string
    // compares bytes as unsigned, as DER ordering requires.
    const int n = i2d_X509_ATTRIBUTE(sk_X509_ATTRIBUTE_value(back.get(), i), &e);
    encodings.emplace_back(reinterpret_cast<char*>(e), static_cast<std::size_t>(n));
    OPENSSL_free(e);
  }
  EXPECT_LE(encodings[0], encodings[1]);
  EXPECT_LE(encodings[1], encodings[2]);

  // A new time is needed because the first one was moved into the attributes.
  ASN1TimePtr time2 = ASN1TimeNow();
  EXPECT_EQ(sk_X509_ATTRIBUTE_num(MakeSignedAttributesWithoutContentType(time2, Digest()).get()), 2);
  EXPECT_EQ(sk_X509_ATTRIBUTE_num(DuplicateX509AttributeStack(attributes.get()).get()), 3);

  // Four bytes cannot hold the three attributes, and the writer reports that by throwing.
  std::uint8_t small[4];
  ByteCursor tooSmall(small, small + sizeof small);
  EXPECT_THROW(WriteSignedAttributes(tooSmall, attributes.get()), DataOverflow);
}

TEST(X509Attributes, BooleanFalseIsAValue) {
  for (const bool flag : {false, true}) {
    // The identifier only labels the attribute here; the value is a BOOLEAN whatever the object
    // usually carries.
    X509AttributePtr attribute = MakeBooleanAttribute(NID_pkcs9_challengePassword, flag);
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute.get(), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->type, V_ASN1_BOOLEAN);
    EXPECT_EQ(value->value.boolean, flag ? 0xFF : 0);
    unsigned char* der = nullptr;
    const int n = i2d_X509_ATTRIBUTE(attribute.get(), &der);
    ASSERT_GT(n, 3);
    // The value is the last element inside the attribute, so the encoding ends with the BOOLEAN's
    // single content byte: 01 01 FF for true, 01 01 00 for false.
    EXPECT_EQ(der[n - 1], flag ? 0xFF : 0x00);
    OPENSSL_free(der);
  }
}

TEST(X509Names, EntriesAppendInOrder) {
  X509NamePtr name = NewX509Name();
  AddX509NameEntry(name.get(), NID_organizationName, MakeRef("First"));
  // The argument spells the second letter in UTF-8 as C3 BC; the stored text checked below has the
  // single byte FC.
  AddX509NameEntry(name.get(), NID_commonName, MakeRef("Zürich"));
  AddX509NameEntry(name.get(), NID_organizationName, MakeRef("Second"));
  // With two organizations present the lookup returns the earlier one; the later one is found at
  // index 2, the end of the name.
  EXPECT_EQ(Text(X509NameEntryText(name.get(), NID_organizationName)), "First");
  // The bytes as stored: with the "default" mask of the set-up the library
  // keeps text that fits eight bits as a T61String.
  EXPECT_EQ(Text(X509NameEntryText(name.get(), NID_commonName)), "Z\xFCrich");
  EXPECT_EQ(X509NameEntryText(name.get(), NID_countryName).Length(), 0u);
  EXPECT_EQ(X509NameEntryText(nullptr, NID_commonName).Length(), 0u);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name.get(), 2))), NID_organizationName);
  EXPECT_THROW(AddX509NameEntry(name.get(), NID_undef, MakeRef("x")), AddX509_NAME_Entry_Failed);
  // The refused entry may leave errors queued, which later checks on this thread would see.
  ERR_clear_error();
  // The library's mask is "default" after the set-up: PrintableString.
  EXPECT_TRUE(NameEncodingPrefersPrintableString());
}

TEST(X509Extensions, CopiesPushedAndPopped) {
  X509ExtensionStackPtr source = NewX509ExtensionStack();
  // An extension's value is itself DER, here an OCTET STRING: tag 04, length 02, then "hi".
  ASN1OctetStringPtr data = MakeASN1OctetString(ByteRange(std::string_view("\x04\x02hi")));
  X509ExtensionPtr extension(X509_EXTENSION_create_by_NID(nullptr, NID_subject_key_identifier, 0, data.get()));
  ASSERT_TRUE(extension);
  PushX509ExtensionCopy(source.get(), extension.get());
  // Pushing the same extension twice works because the stack gets copies and the test keeps
  // ownership of the original.
  PushX509ExtensionCopy(source.get(), extension.get());
  X509ExtensionStackPtr target = NewX509ExtensionStack();
  CopyX509Extensions(target.get(), source.get());
  // A null source adds nothing, so the count stays at 2.
  CopyX509Extensions(target.get(), nullptr);
  EXPECT_EQ(sk_X509_EXTENSION_num(target.get()), 2);
  X509ExtensionPtr popped = PopX509Extension(target.get());
  EXPECT_NE(popped.get(), extension.get());
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(popped.get())), NID_subject_key_identifier);
  (void)PopX509Extension(target.get());
  EXPECT_THROW(PopX509Extension(target.get()), PopX509ExtensionFailed);
}

}  // namespace

}  // namespace asn1_values_test
