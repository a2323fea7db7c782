#include "diagnostics/DiagnosticsLogin.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "formats/xml/XercesSAX.h"
#include "foundation/errors/LogSeam.h"
#include "protected/ProtectedValueStore.h"
#include "protected/TextProtection.h"
#include "protected/ProtectedRoot.h"
#include "settings/SettingsStore.h"

namespace diagnostics_login_test {

constexpr std::int64_t Second = 1000000;

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1000 * Second);
  DiagnosticsClock Function() const {
    return [now = now] { return *now; };
  }
  void Advance(std::int64_t microseconds) const { *now += microseconds; }
};

class FixedPolicy : public AccountLockoutPolicy {
 public:
  FixedPolicy(std::uint32_t max, std::int64_t duration) : max_(max), duration_(duration) {}
  std::uint32_t GetMaxLoginAttempts() override { return max_; }
  std::int64_t GetLockoutDuration() override { return duration_; }

 private:
  std::uint32_t max_;
  std::int64_t duration_;
};

TEST(DiagnosticsLoginTest, Sha1Base64DropsThePadding) {
  const std::string abc = "abc";
  const auto* b = reinterpret_cast<const std::uint8_t*>(abc.data());
  EXPECT_EQ(AsStringView(Sha1Base64(b, b + abc.size()).Ref()), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0");
}

TEST(DiagnosticsLoginTest, RandomTokensAreFreshBase64Texts) {
  const CopiedUString<UTF8> first = MakeRandomToken();
  const CopiedUString<UTF8> second = MakeRandomToken();
  for (const CopiedUString<UTF8>* token : {&first, &second}) {
    const std::string_view text = AsStringView(token->Ref());
    ASSERT_EQ(text.size(), 27u) << text;
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string_view::npos)
        << text;
  }
  EXPECT_NE(AsStringView(first.Ref()), AsStringView(second.Ref()));
}

TEST(DiagnosticsLoginTest, PasswordCheck) {
  struct Case {
    const char* password;
    const char* given;
    bool accepted;
  };
  const Case cases[] = {
      {"", "anything", true},     {"s3cret", "s3cret", true},   {"s3cret", "S3cret", false},
      {"s3cret", "s3cre", false}, {"s3cret", "s3cret ", false}, {"s3cret", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckDiagnosticsPassword(MakeRef(c.password), MakeRef(c.given)), c.accepted)
        << c.password << " / " << c.given;
  }
}

TEST(DiagnosticsLoginTest, SessionTokenLengthAndExpiry) {
  EXPECT_NO_THROW(SessionToken(MakeRef(std::string(128, 'a')), 0));
  EXPECT_THROW(SessionToken(MakeRef(std::string(129, 'a')), 0), InvalidSessionToken);
  const SessionToken token(MakeRef("t"), 100);
  EXPECT_FALSE(token.IsExpired(50, 150));
  EXPECT_TRUE(token.IsExpired(50, 151));
}

TEST(DiagnosticsLoginTest, NoncesAreCappedPerCallerOldestFirstAndLiveTheirLifetime) {
  const ManualClock clock;
  DiagnosticsSessions sessions(clock.Function());
  const std::string admin = "10.0.0.1";
  const std::size_t cap = DiagnosticsSessions::MaxNoncesPerCaller;
  for (std::size_t i = 0; i <= cap; ++i) sessions.AddNonce(admin, MakeRef("n" + std::to_string(i)));
  EXPECT_EQ(sessions.NonceCount(), cap);
  EXPECT_FALSE(sessions.HasNonce(admin, MakeRef("n0")));
  EXPECT_TRUE(sessions.HasNonce(admin, MakeRef("n1")));
  EXPECT_TRUE(sessions.HasNonce(admin, MakeRef("n" + std::to_string(cap))));
  EXPECT_FALSE(sessions.HasNonce("10.0.0.2", MakeRef("n1"))) << "a nonce counts only for its own caller";
  EXPECT_FALSE(sessions.RemoveNonce("10.0.0.2", MakeRef("n1")));

  EXPECT_TRUE(sessions.RemoveNonce(admin, MakeRef("n1")));
  EXPECT_FALSE(sessions.RemoveNonce(admin, MakeRef("n1")));
  EXPECT_THROW(sessions.AddNonce(admin, MakeRef(std::string(129, 'x'))), InvalidSessionToken);

  clock.Advance(DiagnosticsSessions::Lifetime);
  sessions.PurgeExpired();
  EXPECT_TRUE(sessions.HasNonce(admin, MakeRef("n2")));
  clock.Advance(1);
  sessions.PurgeExpired();
  EXPECT_EQ(sessions.NonceCount(), 0u);
  EXPECT_EQ(sessions.NonceCallerCount(), 0u);
}

TEST(DiagnosticsLoginTest, LoginPagesOfOtherCallersNeverVoidAPendingNonce) {
  const ManualClock clock;
  DiagnosticsSessions sessions(clock.Function());
  sessions.AddNonce("192.0.2.1", MakeRef("admin's"));
  clock.Advance(1);
  // One stranger fetching many login pages, then strangers at as many
  // addresses as are held: the administrator's value stays outstanding
  // until the held callers run out, and then the stalest caller goes first.
  for (int i = 0; i < 1000; ++i) sessions.AddNonce("198.51.100.7", MakeRef("s" + std::to_string(i)));
  EXPECT_TRUE(sessions.HasNonce("192.0.2.1", MakeRef("admin's")));
  clock.Advance(1);
  sessions.AddNonce("192.0.2.1", MakeRef("admin's second"));
  for (std::size_t i = 0; i < DiagnosticsSessions::MaxNonceCallers; ++i) {
    clock.Advance(1);
    sessions.AddNonce("caller" + std::to_string(i), MakeRef("x"));
  }
  EXPECT_EQ(sessions.NonceCallerCount(), DiagnosticsSessions::MaxNonceCallers);
  EXPECT_LE(sessions.NonceCount(),
            DiagnosticsSessions::MaxNonceCallers * DiagnosticsSessions::MaxNoncesPerCaller);
  EXPECT_FALSE(sessions.HasNonce("198.51.100.7", MakeRef("s999"))) << "the stalest caller went first";
  EXPECT_FALSE(sessions.HasNonce("192.0.2.1", MakeRef("admin's second")));
}

TEST(DiagnosticsLoginTest, SessionsAreLiveForTheirLifetimeOnly) {
  const ManualClock clock;
  DiagnosticsSessions sessions(clock.Function());
  sessions.AddSession(MakeRef("first"));
  clock.Advance(100 * Second);
  sessions.AddSession(MakeRef("second"));
  EXPECT_EQ(sessions.SessionSecondsLeft(MakeRef("first")), 500);
  EXPECT_EQ(sessions.SessionSecondsLeft(MakeRef("FIRST")), 0);
  EXPECT_EQ(sessions.SessionSecondsLeft(MakeRef("")), 0);
  EXPECT_EQ(sessions.SessionSecondsLeft(MakeRef("never")), 0);

  clock.Advance(500 * Second);  // exactly the lifetime of the first
  EXPECT_EQ(sessions.SessionSecondsLeft(MakeRef("first")), 1);
  clock.Advance(1);
  EXPECT_EQ(sessions.SessionSecondsLeft(MakeRef("first")), 0);
  sessions.PurgeExpired();
  EXPECT_EQ(sessions.SessionCount(), 1u);
  EXPECT_EQ(sessions.SessionSecondsLeft(MakeRef("second")), 99);
}

TEST(DiagnosticsLoginTest, LockOutAfterTheMaximumForItsDuration) {
  struct Case {
    const char* label;
    std::uint32_t max;
    std::int64_t duration;
    int failures;
    bool lockedAfter;
  };
  const Case cases[] = {
      {"below the maximum", 5, 60 * Second, 4, false},
      {"at the maximum", 5, 60 * Second, 5, true},
      {"a maximum of 0 acts as 1", 0, 60 * Second, 1, true},
      {"no duration never locks", 5, 0, 9, false},
  };
  for (const Case& c : cases) {
    const ManualClock clock;
    FixedPolicy policy(c.max, c.duration);
    LoginAttemptTracker tracker(policy, clock.Function());
    for (int i = 0; i < c.failures; ++i) tracker.RecordFailure("10.0.0.1");
    EXPECT_EQ(tracker.IsLockedOut("10.0.0.1"), c.lockedAfter) << c.label;
  }
}

TEST(DiagnosticsLoginTest, ALockEndsAfterItsDurationAndTheCountStartsAgain) {
  const ManualClock clock;
  FixedPolicy policy(2, 60 * Second);
  LoginAttemptTracker tracker(policy, clock.Function());
  tracker.RecordFailure("a");
  tracker.RecordFailure("a");
  clock.Advance(60 * Second - 1);
  EXPECT_TRUE(tracker.IsLockedOut("a"));
  clock.Advance(1);
  EXPECT_FALSE(tracker.IsLockedOut("a"));
  tracker.RecordFailure("a");  // the stale count restarts at 1
  EXPECT_FALSE(tracker.IsLockedOut("a"));
  tracker.RecordFailure("a");
  EXPECT_TRUE(tracker.IsLockedOut("a"));
  tracker.Reset("a");
  EXPECT_FALSE(tracker.IsLockedOut("a"));
}

TEST(DiagnosticsLoginTest, OneCallerLocksOutOnlyItself) {
  const ManualClock clock;
  FixedPolicy policy(3, 60 * Second);
  LoginAttemptTracker tracker(policy, clock.Function());
  for (int i = 0; i < 3; ++i) tracker.RecordFailure("192.0.2.7");
  EXPECT_TRUE(tracker.IsLockedOut("192.0.2.7"));
  EXPECT_FALSE(tracker.IsLockedOut("127.0.0.1"));
}

TEST(DiagnosticsLoginTest, CallersHeldAreBoundedKeepingLockedOnes) {
  const ManualClock clock;
  FixedPolicy policy(1, 60 * Second);
  LoginAttemptTracker tracker(policy, clock.Function());
  tracker.RecordFailure("locked");
  clock.Advance(61 * Second);
  tracker.RecordFailure("locked-again");  // locked from now on
  for (std::size_t i = 0; i < LoginAttemptTracker::MaxCallers + 10; ++i) {
    tracker.RecordFailure("caller" + std::to_string(i));
  }
  EXPECT_LE(tracker.CallerCount(), LoginAttemptTracker::MaxCallers);
  EXPECT_TRUE(tracker.IsLockedOut("caller" + std::to_string(LoginAttemptTracker::MaxCallers + 9)));
  EXPECT_FALSE(tracker.IsLockedOut("admin"));
}

TEST(DiagnosticsLoginTest, StrangersFailingNeverLockOutACallerWithoutFailuresOfItsOwn) {
  struct Case {
    const char* label;
    std::size_t addresses;
    int failuresEach;
    // Whether the last of them is held back right after its last failure.
    bool strangerSlowed;
  };
  const Case cases[] = {
      {"one address below its maximum", 1, 4, false},
      {"one address at its maximum", 1, 5, true},
      {"a few addresses, few failures in all", 3, 3, false},
      {"many addresses below their maximum, past the allowance over all", 8, 2, true},
      {"more addresses than are held, one failure each", LoginAttemptTracker::MaxCallers + 100, 1, true},
  };
  for (const Case& c : cases) {
    const ManualClock clock;
    FixedPolicy policy(5, 60 * Second);
    LoginAttemptTracker tracker(policy, clock.Function());
    std::string last;
    for (std::size_t a = 0; a < c.addresses; ++a) {
      last = "stranger" + std::to_string(a);
      for (int i = 0; i < c.failuresEach; ++i) tracker.RecordFailure(last);
    }
    EXPECT_FALSE(tracker.IsLockedOut("admin")) << c.label;
    EXPECT_EQ(tracker.IsLockedOut(last), c.strangerSlowed) << c.label;
    EXPECT_LE(tracker.CallerCount(), LoginAttemptTracker::MaxCallers) << c.label;
  }
}

TEST(DiagnosticsLoginTest, FailuresOverAllCallersBackOffEachFailedCallerFromItsOwnLastFailure) {
  constexpr std::int64_t First = LoginAttemptTracker::GlobalFirstBackOff;
  const ManualClock clock;
  FixedPolicy policy(5, 60 * Second);
  LoginAttemptTracker tracker(policy, clock.Function());
  // Each caller stays below its own maximum.
  int next = 0;
  std::string caller;
  const auto failAtANewAddress = [&] {
    caller = "192.0.2." + std::to_string(next++);
    tracker.RecordFailure(caller);
  };
  for (std::uint32_t i = 1; i < LoginAttemptTracker::GlobalFreeFailures; ++i) failAtANewAddress();
  EXPECT_FALSE(tracker.IsLockedOut(caller));

  // Each failure past the allowance doubles the wait of the caller that
  // made it, up to the most; callers that never failed are not held back.
  const std::int64_t waits[] = {First, 2 * First, 4 * First, 8 * First, 16 * First, 32 * First, 64 * First, 64 * First};
  for (const std::int64_t wait : waits) {
    failAtANewAddress();
    EXPECT_FALSE(tracker.IsLockedOut("admin")) << wait;
    clock.Advance(wait - 1);
    EXPECT_TRUE(tracker.IsLockedOut(caller)) << wait;
    clock.Advance(1);
    EXPECT_FALSE(tracker.IsLockedOut(caller)) << wait;
  }
  static_assert(64 * First == LoginAttemptTracker::GlobalMaxBackOff);

  // A successful login starts the count over all callers again.
  failAtANewAddress();
  EXPECT_TRUE(tracker.IsLockedOut(caller));
  tracker.Reset("admin");
  EXPECT_FALSE(tracker.IsLockedOut(caller));
  for (std::uint32_t i = 1; i < LoginAttemptTracker::GlobalFreeFailures; ++i) failAtANewAddress();
  EXPECT_FALSE(tracker.IsLockedOut(caller));

  // So does a quiet spell.
  for (int i = 0; i < 5; ++i) failAtANewAddress();
  clock.Advance(LoginAttemptTracker::GlobalQuietPeriod + 1);
  failAtANewAddress();
  EXPECT_FALSE(tracker.IsLockedOut(caller));
}

TEST(DiagnosticsLoginTest, AnAdministratorsOwnMistakeCostsAtMostTheLongestBackOffWhileStrangersGoOn) {
  const ManualClock clock;
  FixedPolicy policy(5, 60 * Second);
  LoginAttemptTracker tracker(policy, clock.Function());
  for (int i = 0; i < 20; ++i) tracker.RecordFailure("stranger" + std::to_string(i));
  tracker.RecordFailure("admin");
  EXPECT_TRUE(tracker.IsLockedOut("admin")) << "the administrator failed too, and is slowed";
  clock.Advance(LoginAttemptTracker::GlobalMaxBackOff);
  EXPECT_FALSE(tracker.IsLockedOut("admin"));
  // One wrong guess a minute from strangers for an hour never holds the
  // administrator back again.
  for (int minute = 1; minute <= 60; ++minute) {
    clock.Advance(60 * Second);
    tracker.RecordFailure("stranger" + std::to_string(minute % 20));
    EXPECT_FALSE(tracker.IsLockedOut("admin")) << minute;
    EXPECT_TRUE(tracker.IsLockedOut("stranger" + std::to_string(minute % 20))) << minute;
  }
}

// Keeps every log line.
class Lines : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    text_ += std::string(AsStringView(category)) + ": " + std::string(AsStringView(message)) + "\n";
  }
  std::string Text() {
    std::lock_guard<std::mutex> hold(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

class DiagnosticsPasswordTest : public ProtectedRoot {
 protected:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    ProtectedRoot::SetUp();
  }

  // Revealing a stored value reads the machine's XML identity files.
  XercesInitializer xml_;
  void SetPasswordSetting(const std::string& value) {
    Write(RelayConfig, OneEntry("Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_Diagnostics_Password",
                                "value", value));
    ResetConfigFilesForTesting();
  }
};

TEST_F(DiagnosticsPasswordTest, ReadFromTheSettingOrTheProtectedStore) {
  EXPECT_TRUE(ReadDiagnosticsPassword().IsEmpty());

  ASSERT_TRUE(SetRelayProtectedValue(MakeRef("VLTRelay_Diagnostics_Password"),
                                     textobfuscator::Protect(MakeRef("from-store")).Ref()));
  EXPECT_EQ(AsStringView(ReadDiagnosticsPassword().Ref()), "from-store");

  SetPasswordSetting("plain-setting");
  EXPECT_EQ(AsStringView(ReadDiagnosticsPassword().Ref()), "plain-setting");
}

TEST_F(DiagnosticsPasswordTest, AValueThatCannotBeRevealedIsLoggedWithoutItself) {
  const std::string stored = "{aes,1}bm90IGEgcHJvdGVjdGVkIHZhbHVl";
  ASSERT_TRUE(textobfuscator::IsProtected(MakeRef(stored)));
  ASSERT_TRUE(SetRelayProtectedValue(MakeRef("VLTRelay_Diagnostics_Password"), MakeRef(stored)));
  auto lines = std::make_shared<Lines>();
  auto previous = InstallLogSink(lines);
  EXPECT_ANY_THROW((void)ReadDiagnosticsPassword());
  InstallLogSink(previous);
  const std::string logged = lines->Text();
  EXPECT_NE(logged.find("critical: An error occurred unobfuscating the password: "), std::string::npos) << logged;
  EXPECT_EQ(logged.find("bm90IGEgcHJvdGVjdGVkIHZhbHVl"), std::string::npos) << logged;
}

}  // namespace diagnostics_login_test
