#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/TestSupport.h"
#include "foundation/errors/CaughtException.h"
#include "foundation/numbers/Numerals.h"

namespace {

// A registered type with data of its own: it must come back whole.
class SiteRefused : public ExceptionPL {
 public:
  SiteRefused(UStringRef<UTF8> message, int code) : ExceptionPL(message), code(code) {}
  int code;
};

// An unregistered ExceptionPL subclass.
class UnlistedFailure : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// Not derived from std::exception, like the gather's internal signals.
class InternalSignal : public NonDumpableException {};

template <class Throw>
std::unique_ptr<CaughtException> Capture(Throw doThrow) {
  try {
    doThrow();
  } catch (...) {
    return CaptureCurrentException();
  }
  return nullptr;
}

std::string DescriptionOf(const CaughtException& caught) { return std::string(AsStringView(caught.Description())); }

TEST(CaptureCurrentException, StopRequestComesBackAsItself) {
  auto caught = Capture([] { throw StopRequest(); });
  ASSERT_NE(caught, nullptr);
  EXPECT_THROW(caught->Rethrow(), StopRequest);
}

TEST(CaptureCurrentException, UnregisteredTypesBecomeCopiesOfTheirText) {
  auto numeral = Capture([] { throw NotANumeral(); });
  try {
    numeral->Rethrow();
    FAIL() << "Rethrow returned";
  } catch (const CopiedStdException& e) {
    EXPECT_EQ(AsStringView(e.Description()), ReadableTypeName(typeid(NotANumeral)));
  }

  auto standard = Capture([] { throw std::runtime_error("disk on fire"); });
  EXPECT_EQ(DescriptionOf(*standard), "disk on fire");
  EXPECT_THROW(standard->Rethrow(), CopiedStdException);
}

TEST(CaptureCurrentException, KeepsTheMessageOfAnUnlistedExceptionInAUTF8Locale) {
  testsupport::ScopedLocale utf8(testsupport::GeneratedLocale("UTF-8"));
  const std::string message = "Gather failed for caf\xc3\xa9";
  auto caught = Capture([&] { throw UnlistedFailure(MakeRef(message)); });
  try {
    caught->Rethrow();
    FAIL() << "Rethrow returned";
  } catch (const CopiedStdException& e) {
    EXPECT_STREQ(e.what(), message.c_str());
    EXPECT_EQ(AsStringView(e.Description()), message);
  }
}

TEST(CaptureCurrentException, ExceptionsOutsideTheStandardHierarchyCannotBeCopied) {
  for (auto& caught : {Capture([] { throw InternalSignal(); }), Capture([] { throw 42; })}) {
    ASSERT_NE(caught, nullptr);
    EXPECT_THROW(caught->Rethrow(), ExceptionCannotBeCopied);
  }
}

TEST(CaptureCurrentException, RegisteredTypeKeepsItsTypeAndData) {
  RegisterExceptionCatchersFor<SiteRefused>();
  auto caught = Capture([] { throw SiteRefused(MakeRef("refused"), 17); });
  try {
    caught->Rethrow();
    FAIL() << "Rethrow returned";
  } catch (const SiteRefused& e) {
    EXPECT_EQ(e.code, 17);
    EXPECT_EQ(AsStringView(e.Description()), "refused");
  }
}

// Registering the generic catcher again must not move it to the end of the
// list, where it would be tried first and swallow every specific type.
TEST(RegisterExceptionCatcher, ADuplicateIsSkipped) {
  RegisterExceptionCatcher(&CatchExceptionOfType<std::exception>);
  RegisterExceptionCatcher(&CatchExceptionOfType<std::exception>);
  auto caught = Capture([] { throw StopRequest(); });
  EXPECT_THROW(caught->Rethrow(), StopRequest);
}

TEST(RethrowIfCaught, ThrowsOnlyWhenSomethingWasCaught) {
  std::unique_ptr<CaughtException> nothing;
  EXPECT_NO_THROW(RethrowIfCaught(nothing));
  auto stop = Capture([] { throw StopRequest(); });
  EXPECT_THROW(RethrowIfCaught(stop), StopRequest);
}

}  // namespace
