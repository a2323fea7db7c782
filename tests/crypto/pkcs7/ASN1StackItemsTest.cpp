/*
 * Checks that stacks of integers, object identifiers, algorithm identifiers and recipient infos
 * are encoded as a DER SET. The round trips encode a stack through a shared helper, decode the
 * bytes into a new stack and compare the items, whose order may differ because DER sorts a SET OF
 * by encoding. Malformed input has to give a null stack.
 */
#include "crypto/pkcs7/ASN1StackItems.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "foundation/streams/Codecs.h"

namespace asn1_stack_items_test {
namespace {

// Handing the encoder a null buffer pointer makes it allocate the output, which is copied and then
// released with OPENSSL_free. A failed encoding gives an empty string, so it shows up as a
// mismatch in the caller.
template <class Stack, class Encode>
std::string EncodeToString(const Stack* list, Encode encode) {
  unsigned char* out = nullptr;
  const int n = encode(list, &out);
  if (n <= 0) return {};
  std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return bytes;
}

std::string Hex(const std::string& bytes) { return HexEncode(ByteRange(std::string_view(bytes))); }

TEST(ASN1StackItems, IntegersAreWrittenAsOneSetInEncodingOrder) {
  stack_st_ASN1_INTEGER* list = ASN1_INTEGERStack_new();
  ASSERT_NE(list, nullptr);
  // Pushed from largest to smallest, so the expected order can come only from the encoder. The
  // list takes over each integer, and freeing the list frees them.
  for (long v : {70000L, 300L, 5L}) {
    ASN1_INTEGER* i = ASN1_INTEGER_new();
    ASN1_INTEGER_set(i, v);
    sk_ASN1_INTEGER_push(list, i);
  }
  // The content is 3 + 4 + 5 = 12 bytes, hence the length 0c after the SET tag 31.
  const std::string der = EncodeToString(list, i2d_ASN1_INTEGERStack);
  // SET, then 5 (02 01 05), 300 (02 02 01 2C), 70000 (02 03 01 11 70): the
  // shorter encodings sort first whatever order the list had.
  EXPECT_EQ(Hex(der), "310c0201050202012c0203011170");
  ASN1_INTEGERStack_free(list);

  // The decoder moves this pointer past what it has read, so it gets a variable of its own.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  stack_st_ASN1_INTEGER* back = d2i_ASN1_INTEGERStack(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(back, nullptr);
  std::vector<long> values;
  for (int k = 0; k < sk_ASN1_INTEGER_num(back); ++k) values.push_back(ASN1_INTEGER_get(sk_ASN1_INTEGER_value(back, k)));
  EXPECT_EQ(values, (std::vector<long>{5, 300, 70000}));
  ASN1_INTEGERStack_free(back);
}

TEST(ASN1StackItems, ObjectsAndAlgorithmsRoundTrip) {
  stack_st_ASN1_OBJECT* objects = ASN1_OBJECTStack_new();
  // The object that sorts last is pushed first, so the decoded order shows that sorting took
  // place.
  sk_ASN1_OBJECT_push(objects, OBJ_nid2obj(NID_sha256));
  sk_ASN1_OBJECT_push(objects, OBJ_nid2obj(NID_pkcs7_data));
  const std::string objectDer = EncodeToString(objects, i2d_ASN1_OBJECTStack);
  sk_ASN1_OBJECT_free(objects);  // the library's static objects are not freed
  const unsigned char* p = reinterpret_cast<const unsigned char*>(objectDer.data());
  stack_st_ASN1_OBJECT* objectsBack = d2i_ASN1_OBJECTStack(nullptr, &p, static_cast<long>(objectDer.size()));
  ASSERT_NE(objectsBack, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(objectsBack), 2);
  // 1.2.840... (06 09 2A ...) sorts before 2.16.840... (06 09 60 ...).
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(objectsBack, 0)), NID_pkcs7_data);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(objectsBack, 1)), NID_sha256);
  ASN1_OBJECTStack_free(objectsBack);

  stack_st_X509_ALGOR* algorithms = X509_ALGORStack_new();
  X509_ALGOR* a = X509_ALGOR_new();
  X509_ALGOR_set0(a, OBJ_nid2obj(NID_sha384), V_ASN1_NULL, nullptr);
  sk_X509_ALGOR_push(algorithms, a);
  const std::string algorithmDer = EncodeToString(algorithms, i2d_X509_ALGORStack);
  X509_ALGORStack_free(algorithms);
  // The earlier decoding moved p, so it has to be pointed at the new bytes.
  p = reinterpret_cast<const unsigned char*>(algorithmDer.data());
  stack_st_X509_ALGOR* algorithmsBack = d2i_X509_ALGORStack(nullptr, &p, static_cast<long>(algorithmDer.size()));
  ASSERT_NE(algorithmsBack, nullptr);
  ASSERT_EQ(sk_X509_ALGOR_num(algorithmsBack), 1);
  const ASN1_OBJECT* oid = nullptr;
  // The identifier is borrowed from the decoded item and must be used before the stack is freed.
  X509_ALGOR_get0(&oid, nullptr, nullptr, sk_X509_ALGOR_value(algorithmsBack, 0));
  EXPECT_EQ(OBJ_obj2nid(oid), NID_sha384);
  X509_ALGORStack_free(algorithmsBack);
}

TEST(ASN1StackItems, DecodersRefuseWhatIsNotASetOfTheirType) {
  struct Case {
    const char* what;
    // The second row is a well-formed SET, wrong only in its element type. The third announces
    // nine content bytes and supplies three.
    std::string der;
  };
  const std::vector<Case> cases = {
      {"a SEQUENCE instead of a SET", std::string("\x30\x03\x02\x01\x05", 5)},
      {"a SET holding an object where integers belong", std::string("\x31\x03\x06\x01\x2A", 5)},
      {"a SET whose length runs past the bytes", std::string("\x31\x09\x02\x01\x05", 5)},
  };
  for (const Case& c : cases) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c.der.data());
    stack_st_ASN1_INTEGER* list = d2i_ASN1_INTEGERStack(nullptr, &p, static_cast<long>(c.der.size()));
    EXPECT_EQ(list, nullptr) << c.what;
    // The list is null when the test passes; this releases one that was wrongly accepted.
    ASN1_INTEGERStack_free(list);
  }
  // The empty list is a valid SET.
  stack_st_PKCS7_RECIP_INFO* none = PKCS7_RECIP_INFOStack_new();
  // Tag 31 and length 0: two bytes, so an empty list differs from the empty string of a failed
  // encoding.
  EXPECT_EQ(Hex(EncodeToString(none, i2d_PKCS7_RECIP_INFOStack)), "3100");
  PKCS7_RECIP_INFOStack_free(none);
}

}  // namespace
}  // namespace asn1_stack_items_test
