#include "foundation/errors/Exceptions.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/text/Format.h"
#include "foundation/text/LocaleText.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/streams/ByteStreams.h"
#include "support/TestSupport.h"

namespace {

using testsupport::GeneratedLocale;
using testsupport::ScopedLocale;

class CriticalLines : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return false; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines.push_back(std::string(AsStringView(category)) + "|" + std::string(AsStringView(message)));
  }
  std::mutex mutex_;
  std::vector<std::string> lines;
};

// Catches the critical log lines for one test.
class ExceptionsWithLog : public testing::Test {
 protected:
  void SetUp() override { previous_ = InstallLogSink(sink_); }
  void TearDown() override { InstallLogSink(previous_); }
  std::shared_ptr<CriticalLines> sink_ = std::make_shared<CriticalLines>();
  std::shared_ptr<LogSink> previous_;
};

std::string Message(const ExceptionPL& e) { return std::string(AsStringView(e.Description())); }
std::string Text(const DebuggableException& e) { return std::string(AsStringView(e.Description())); }

class DescribedElsewhere : public ExceptionPL {
 public:
  UStringRef<UTF8> Description() const noexcept override { return MakeRef("from the subclass"); }
};

namespace nested {
VLT_DECLARE_EXCEPTION(InNamespace, DebuggableException);
struct Outer {
  VLT_DECLARE_EXCEPTION(Inner, DebuggableException);
};
template <int Code>
class Coded : public DebuggableException {};
}  // namespace nested

// Log lines and error answers show these texts: the class as its source
// names it, never the linker's encoding ("21TooFewFormatArguments").
TEST(Exceptions, DatalessTextIsTheReadableClassName) {
  const struct {
    std::string text;
    std::string description;
    const char* expected;
  } cases[] = {
      {TooFewFormatArguments().what(), Text(TooFewFormatArguments()), "TooFewFormatArguments"},
      {NoMoreData().what(), Text(NoMoreData()), "NoMoreData"},
      {nested::InNamespace().what(), Text(nested::InNamespace()), "(anonymous namespace)::nested::InNamespace"},
      {nested::Outer::Inner().what(), Text(nested::Outer::Inner()), "(anonymous namespace)::nested::Outer::Inner"},
      {nested::Coded<20>().what(), Text(nested::Coded<20>()), "(anonymous namespace)::nested::Coded<20>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected);
    EXPECT_EQ(c.description, c.expected);
  }
  // The text lives as long as the program and is the same for every object.
  TooFewFormatArguments a, b;
  EXPECT_EQ(a.what(), b.what());
  EXPECT_EQ(nested::Coded<20>().what(), nested::Coded<20>().what());
  EXPECT_EQ(sizeof(TooFewFormatArguments), sizeof(void*));
}

TEST(Exceptions, EmptyMessageAnswersWithTheTypeName) {
  const RequirementFailure e{MakeRef("")};
  EXPECT_STREQ(e.what(), ReadableTypeName(typeid(RequirementFailure)));
  EXPECT_EQ(AsStringView(e.Description()), ReadableTypeName(typeid(RequirementFailure)));
}

TEST(Exceptions, WhatIsTheMessageInTheLocaleOrTheTypeName) {
  ScopedLocale locale(GeneratedLocale("ISO-8859-1"));
  const ExceptionPL accented{MakeRef("caf\xC3\xA9")};
  EXPECT_STREQ(accented.what(), "caf\xE9");
  const ExceptionPL euro{MakeRef("5 \xE2\x82\xAC")};
  EXPECT_STREQ(euro.what(), ReadableTypeName(typeid(ExceptionPL)));  // no Latin-1 byte for U+20AC
  EXPECT_EQ(Message(euro), "5 \xE2\x82\xAC");

  // A subclass's Description is what `what` converts.
  const DescribedElsewhere other;
  EXPECT_STREQ(other.what(), "from the subclass");

  // A copy has the message and builds its own narrow text.
  ExceptionPL copy(accented);
  EXPECT_STREQ(copy.what(), "caf\xE9");
  EXPECT_NE(copy.what(), accented.what());
}

TEST(Exceptions, NarrowMessagesAreConvertedFromTheLocale) {
  {
    ScopedLocale locale(GeneratedLocale("ISO-8859-1"));
    EXPECT_EQ(Message(ExceptionPL("caf\xE9")), "caf\xC3\xA9");
    EXPECT_EQ(Message(ExceptionPL(std::string("\xE9t\xE9"))), "\xC3\xA9t\xC3\xA9");
  }
  {
    ScopedLocale locale(GeneratedLocale("UTF-8"));
    EXPECT_EQ(Message(ExceptionPL("caf\xE9")), "caf\xE9");  // copied as it is
  }
  {
    ScopedLocale locale(GeneratedLocale("ANSI_X3.4-1968"));
    EXPECT_THROW(ExceptionPL("caf\xE9"), UnixPlatform::MultiByteToWideConvertError);
  }
}

TEST(Exceptions, NonDumpableMessagesAreBoth) {
  const NonDumpableExceptionPL e{MakeRef("stop")};
  EXPECT_NE(dynamic_cast<const NonDumpableException*>(&e), nullptr);
  EXPECT_STREQ(static_cast<const DebuggableException&>(e).what(), "stop");
}

TEST_F(ExceptionsWithLog, RequirementCheckLogsThenThrows) {
  const std::uint32_t line = __LINE__ + 2;
  try {
    VLT_REQUIRE(1 + 1 == 3);
    FAIL() << "no exception";
  } catch (const RequirementFailure& e) {
    const std::string n = std::to_string(line);
    EXPECT_EQ(Message(e), "Requirement failure at ExceptionsTest.cpp: " + n + " (1 + 1 == 3)");
    ASSERT_EQ(sink_->lines.size(), 1u);
    EXPECT_EQ(sink_->lines[0], "critical|REQUIREMENT FAILURE: 1 + 1 == 3 (ExceptionsTest.cpp:" + n + ")");
  }
  EXPECT_NO_THROW(VLT_REQUIRE(2 > 1));
  EXPECT_EQ(sink_->lines.size(), 1u);
}

TEST_F(ExceptionsWithLog, RequirementFileNameIsTheLastPathComponent) {
  struct Case {
    const char* path;
    const char* file;
  };
  for (Case c : {Case{"plain.cpp", "plain.cpp"}, Case{"src/a/b.cpp", "b.cpp"}, Case{"C:\\src\\w.cpp", "w.cpp"},
                 Case{"src/dir/", ""}}) {
    SCOPED_TRACE(c.path);
    try {
      ThrowRequirementFailure(c.path, 7, "false");
    } catch (const RequirementFailure& e) {
      EXPECT_EQ(Message(e), std::string("Requirement failure at ") + c.file + ": 7 (false)");
    }
  }
  EXPECT_EQ(sink_->lines.back(), "critical|REQUIREMENT FAILURE: false (:7)");
}

TEST_F(ExceptionsWithLog, RequirementIsLoggedEvenWhenItsMessageCannotBeBuilt) {
  ScopedLocale locale(GeneratedLocale("ANSI_X3.4-1968"));
  EXPECT_THROW(ThrowRequirementFailure("x.cpp", 9, "s == \"\xE9\""), UnixPlatform::MultiByteToWideConvertError);
  ASSERT_EQ(sink_->lines.size(), 1u);
  EXPECT_EQ(sink_->lines[0], "critical|REQUIREMENT FAILURE: s == \"\xE9\" (x.cpp:9)");

  LogRequirementFailure("y.cpp", 1, nullptr);
  EXPECT_EQ(sink_->lines.back(), "critical|REQUIREMENT FAILURE:  (y.cpp:1)");
}

TEST(Exceptions, UnexpectedHTTPResponseNamesStatusAndPhrase) {
  const UnexpectedHTTPResponse e(404, MakeRef("Not Found"));
  EXPECT_EQ(Message(e), "Unexpected HTTP response: 404 Not Found");
  EXPECT_EQ(e.StatusCode(), 404);
  EXPECT_EQ(AsStringView(e.ReasonPhrase()), "Not Found");
  EXPECT_EQ(Message(UnexpectedHTTPResponse(-1, MakeRef("{odd}"))), "Unexpected HTTP response: 4294967295 {odd}");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(Exceptions, FailedAllocationThrowsMemoryFullError) {
  std::new_handler before = std::set_new_handler(nullptr);
  InstallMemoryFullHandler();
  bool caught = false;
  try {
    // Far beyond any address space: malloc fails at once.
    void* p = ::operator new(std::size_t{1} << 62);
    ::operator delete(p);
  } catch (const std::bad_alloc& e) {
    caught = dynamic_cast<const MemoryFullError*>(&e) != nullptr;
  }
  std::set_new_handler(before);
  EXPECT_TRUE(caught);
}
#endif

}  // namespace
