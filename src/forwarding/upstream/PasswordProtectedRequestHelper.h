#pragma once
// PasswordProtectedRequestHelper: the password check of the manual
// certificate requests. A request carries HTTP Basic credentials of the
// fixed user "tolvu" (what the clients send); the password is either the
// relay's password setting (moved into the protected value store on first
// use) or one line of a file of one-time passwords, which is removed from
// the file when it is accepted.
//
//   PasswordProtectedRequestHelper check(passwordsFile, MakeRef("KeyExchangePassword"),
//                                        MakeRef("VLTRelay_Comm_KeyExchangePassword"));
//   switch (check.CheckAuthorization(headers, peer)) { ... }
//
// One-time passwords: every line of the file (bytes up to LF, nothing
// trimmed) is one password; an empty line is none, so a stray blank line
// never lets an empty password in. An accepted one is removed from the file (every
// line equal to it) by writing the rest to a new file that replaces the old
// one in one step; all reading and rewriting happens under one lock, so one
// password is accepted by exactly one request.
//
// Failed attempts: after FailureLimit wrong passwords from one address within
// FailureWindow, that address is refused without any comparison until the
// window has passed. A refused attempt never waits for the file's lock, so
// guessing from one address cannot hold up the requests of others.
// Passwords and credentials are never logged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/net/IPAddress.h"
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"
#include "platform/threads/Locks.h"

class HTTPHeaderMap;

enum class PasswordCheckResult : std::int32_t { NotAllowed = 0, Rejected = 1, Accepted = 2 };

// The user name the manual requests' Basic credentials carry.
inline constexpr std::string_view ManualRequestUser = "tolvu";

// Counts wrong passwords per client address within a window.
class FailedAttemptLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  FailedAttemptLimiter(std::uint32_t limit, std::chrono::steady_clock::duration window, Clock clock = {});

  bool IsBlocked(const IPAddress& client);
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  void RecordFailure(const IPAddress& client);

 private:
  struct Entry {
    std::uint32_t failures = 0;
    std::chrono::steady_clock::time_point windowStart;
  };
  std::chrono::steady_clock::time_point Now() const;
  void PruneExpired(std::chrono::steady_clock::time_point now);

  std::uint32_t limit_;
  std::chrono::steady_clock::duration window_;
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

class PasswordProtectedRequestHelper {
 public:
  static constexpr std::uint32_t FailureLimit = 10;
  static constexpr std::chrono::seconds FailureWindow{60};

  // The password setting is scope 2, "VLTRelay" / "Comm" / `settingVariable`;
  // `protectedValueName` its name in the protected value stores. With a
  // configured password the setting is not read.
  PasswordProtectedRequestHelper(FileLocation passwordsFile, UStringRef<UTF8> settingVariable,
                                 UStringRef<UTF8> protectedValueName,
                                 std::optional<CopiedUString<UTF8>> configuredPassword = std::nullopt);

  PasswordCheckResult CheckAuthorization(const HTTPHeaderMap& headers, const IPAddress& client);

  const FileLocation& PasswordsFile() const { return passwordsFile_; }
  // Test seam: the limiter's clock.
  void SetClockForTesting(FailedAttemptLimiter::Clock clock);

 private:
  // The expected password from the setting or the protected stores; moves a
  // plain setting into the relay's protected store.
  std::optional<CopiedUString<UTF8>> ExpectedPassword();
  bool ConsumeOneTimePassword(std::string_view password);

  FileLocation passwordsFile_;
  CopiedUString<UTF8> settingVariable_;
  CopiedUString<UTF8> protectedValueName_;
  std::optional<CopiedUString<UTF8>> configuredPassword_;
  RecursiveLock fileLock_;
  FailedAttemptLimiter limiter_;
};

// The (user, password) of a Basic credential's Base64 text; characters
// outside the Base64 alphabet are skipped. Nothing when the decoded text has
// no ':'. The password may hold further ':' and may be empty.
std::optional<std::pair<CopiedUString<UTF8>, CopiedUString<UTF8>>> DecodeBasicCredentials(UStringRef<UTF8> text);

// The passwords file's text without the lines equal to `password`, each kept
// line followed by one LF; false (and `rest` unspecified) when no line
// matched. An empty password matches nothing.
bool RemovePasswordLines(std::string_view content, std::string_view password, std::string& rest);
