#pragma once
// The guard of the password-protected diagnostics page: the page password,
// one-time login values (nonces), sessions and the lock-out after failed
// logins. Everything lives in memory and starts empty with the relay.
//
//   DiagnosticsSessions sessions;                    // nonces and sessions, 600 s each
//   CopiedUString<UTF8> nonce = MakeRandomToken();
//   sessions.AddNonce(caller, nonce.Ref());          // the login page carries it
//   if (sessions.HasNonce(caller, rnd) && CheckDiagnosticsPassword(password, given)) ...
//
// Times come from an injectable clock of monotonic microseconds, so a step
// of the wall clock neither ends nor prolongs a session.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "platform/threads/Locks.h"

// Microseconds on a clock that only moves forward.
using DiagnosticsClock = std::function<std::int64_t()>;
// The process's monotonic clock.
DiagnosticsClock MonotonicDiagnosticsClock();

// "Invalid session token": a login value longer than SessionToken::MaxBytes.
class InvalidSessionToken : public ExceptionPL {
 public:
  InvalidSessionToken();
};

// One nonce or session: its text and when it was made.
class SessionToken {
 public:
  static constexpr std::size_t MaxBytes = 128;
  // InvalidSessionToken when the text is longer than MaxBytes.
  SessionToken(UStringRef<UTF8> text, std::int64_t created);
  const CopiedUString<UTF8>& Text() const { return text_; }
  std::int64_t Created() const { return created_; }
  // More than `lifetime` microseconds lie between its making and `now`.
  bool IsExpired(std::int64_t lifetime, std::int64_t now) const { return created_ < now - lifetime; }

 private:
  CopiedUString<UTF8> text_;
  std::int64_t created_;
};

// Base64 of the SHA-1 digest of the bytes without its final "=" (27
// characters for the 20-byte digest).
[[nodiscard]] CopiedUString<UTF8> Sha1Base64(const std::uint8_t* begin, const std::uint8_t* end);
// Sha1Base64 of 16 fresh random bytes.
[[nodiscard]] CopiedUString<UTF8> MakeRandomToken();

// The page password: the setting _VLTRelay_Diagnostics_Password, else the
// protected value "VLTRelay_Diagnostics_Password"; revealed when stored
// protected. A value that cannot be revealed logs a critical line (without
// the value) and the exception passes on. Empty: no password.
[[nodiscard]] CopiedUString<UTF8> ReadDiagnosticsPassword();
// True when no password is configured; else whether `given` is the password.
// Both are digested first and the digests compared in constant time, so
// neither the bytes nor the length of the password show in the timing.
[[nodiscard]] bool CheckDiagnosticsPassword(UStringRef<UTF8> password, UStringRef<UTF8> given);

// How many failed logins lock logins out, and for how long.
class AccountLockoutPolicy {
 public:
  virtual ~AccountLockoutPolicy() = default;
  virtual std::uint32_t GetMaxLoginAttempts() = 0;
  // Microseconds.
  virtual std::int64_t GetLockoutDuration() = 0;
};

// _VLTRelay_Diagnostics_MaxLoginAttempts (default 5) and
// _VLTRelay_Diagnostics_LockoutDurationMinutes (default 1), read at each call.
class RelayDiagnosticsLockoutChecker : public AccountLockoutPolicy {
 public:
  std::uint32_t GetMaxLoginAttempts() override;
  std::int64_t GetLockoutDuration() override;
};

// Failed logins per caller. Each caller (the connection's peer address) has
// its own count, so a stranger who guesses wrong locks out only himself and
// never the administrator at another address. A count reaching the maximum
// locks that caller for the duration from its last failure; the next failure
// after the duration starts again at 1. The number of callers held is
// bounded: when full, callers no longer held back go first, then the one
// whose last failure is oldest.
//
// Guessing from many addresses at once meets a back-off over all callers,
// but only callers that have failed themselves wait for it: after
// GlobalFreeFailures failed logins in a row (no successful login between
// them, no gap longer than GlobalQuietPeriod), a caller's login is not
// checked until GlobalFirstBackOff has passed since that caller's own last
// failure, twice that once the count has grown by one more, and so on up to
// GlobalMaxBackOff. A caller without failures of its own is never held back,
// and one that failed once waits at most GlobalMaxBackOff however long
// others go on failing. Sessions already open are never touched.
class LoginAttemptTracker {
 public:
  static constexpr std::size_t MaxCallers = 4096;
  static constexpr std::uint32_t GlobalFreeFailures = 10;
  static constexpr std::int64_t GlobalFirstBackOff = 1000000;  // microseconds, as the two below
  static constexpr std::int64_t GlobalMaxBackOff = 64000000;
  static constexpr std::int64_t GlobalQuietPeriod = 600000000;

  LoginAttemptTracker(AccountLockoutPolicy& policy, DiagnosticsClock clock);

  // The caller's own lock, or its wait in the back-off over all callers.
  bool IsLockedOut(const std::string& caller);
  void RecordFailure(const std::string& caller);
  // After a successful login: the caller's count and the count over all
  // callers start again.
  void Reset(const std::string& caller);
  std::size_t CallerCount();

 private:
  struct Entry {
    std::uint32_t failures = 0;
    std::int64_t lastFailure = 0;
  };
  bool IsLockedLocked(const Entry& entry, std::int64_t now);
  void MakeRoomLocked(std::int64_t now);
  // What the count over all callers makes a caller that failed wait.
  std::int64_t GlobalBackOffLocked() const;

  AccountLockoutPolicy& policy_;
  DiagnosticsClock clock_;
  RecursiveLock lock_;
  std::map<std::string, Entry> entries_;  // lock_
  Entry global_;                          // lock_
};

// The outstanding login nonces and the open sessions, each living Lifetime
// from its making. Nonces are held per caller (the connection's peer
// address) and count only for the caller they were issued to, so login pages
// fetched by a stranger never push out the administrator's pending one: each
// caller keeps at most MaxNoncesPerCaller (its oldest dropped first), and at
// most MaxNonceCallers callers are held (when full, the caller whose newest
// nonce is oldest goes).
class DiagnosticsSessions {
 public:
  static constexpr std::int64_t Lifetime = 600000000;
  static constexpr std::size_t MaxNoncesPerCaller = 8;
  static constexpr std::size_t MaxNonceCallers = LoginAttemptTracker::MaxCallers;

  explicit DiagnosticsSessions(DiagnosticsClock clock);

  // InvalidSessionToken for a text longer than SessionToken::MaxBytes.
  void AddNonce(const std::string& caller, UStringRef<UTF8> nonce);
  // Whether the nonce is outstanding for the caller (it stays).
  bool HasNonce(const std::string& caller, UStringRef<UTF8> nonce);
  // Removes the caller's nonce; false when it was not outstanding.
  bool RemoveNonce(const std::string& caller, UStringRef<UTF8> nonce);
  void AddSession(UStringRef<UTF8> token);
  // The seconds the session has left (at least 1) when it is open, else 0.
  std::int64_t SessionSecondsLeft(UStringRef<UTF8> token);
  // Drops every expired nonce and session.
  void PurgeExpired();

  std::int64_t Now() const { return clock_(); }
  // All callers' outstanding nonces together.
  std::size_t NonceCount();
  std::size_t NonceCallerCount();
  std::size_t SessionCount();

 private:
  void MakeRoomForCallerLocked();

  DiagnosticsClock clock_;
  RecursiveLock lock_;
  std::map<std::string, std::deque<SessionToken>> nonces_;  // lock_; each oldest first
  std::vector<SessionToken> sessions_;  // lock_
};
