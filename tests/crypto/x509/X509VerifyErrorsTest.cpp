#include "crypto/x509/X509VerifyErrors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>

namespace x509_verify_errors_test {

namespace {

// Which class ThrowX509VerifyError chose, by the thrown object's dynamic type.
struct Thrown {
  const std::type_info* type = nullptr;
  std::int32_t code = 0;
  std::string text;
};

Thrown ThrowFor(std::int32_t code) {
  try {
    ThrowX509VerifyError(code);
  } catch (const X509VerifyGenericError& e) {
    return Thrown{&typeid(e), e.Code(), e.what()};
  }
  return {};
}

TEST(X509VerifyErrors, EachListedCodeHasItsOwnClassAndEveryOtherCodeTheGenericOne) {
  struct Case {
    std::int32_t code;
    const std::type_info& type;
  };
  const Case cases[] = {
      {2, typeid(X509VerifyError<2>)},   {9, typeid(X509VerifyError<9>)},   {10, typeid(X509VerifyError<10>)},
      {23, typeid(X509VerifyError<23>)}, {25, typeid(X509VerifyError<25>)}, {29, typeid(X509VerifyError<29>)},
      {32, typeid(X509VerifyError<32>)}, {50, typeid(X509VerifyError<50>)}, {79, typeid(X509VerifyError<79>)},
      {24, typeid(X509VerifyGenericError)}, {33, typeid(X509VerifyGenericError)}, {49, typeid(X509VerifyGenericError)},
      {51, typeid(X509VerifyGenericError)}, {78, typeid(X509VerifyGenericError)}, {80, typeid(X509VerifyGenericError)},
      {0, typeid(X509VerifyGenericError)},  {1, typeid(X509VerifyGenericError)},  {-1, typeid(X509VerifyGenericError)},
      {-2147483647 - 1, typeid(X509VerifyGenericError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Thrown t = ThrowFor(c.code);
    ASSERT_NE(t.type, nullptr);
    EXPECT_EQ(*t.type, c.type);
    EXPECT_EQ(t.code, c.code);
  }
}

TEST(X509VerifyErrors, AMemberIsCaughtByItsOwnTypeAndTextIsTheClassName) {
  try {
    ThrowX509VerifyError(10);
    FAIL() << "nothing thrown";
  } catch (const X509VerifyError<10>& e) {
    EXPECT_EQ(e.Code(), 10);
    EXPECT_STREQ(e.what(), ReadableTypeName(typeid(X509VerifyError<10>)));
  }
  EXPECT_STREQ(ThrowFor(24).text.c_str(), ReadableTypeName(typeid(X509VerifyGenericError)));
}

}  // namespace

}  // namespace x509_verify_errors_test
