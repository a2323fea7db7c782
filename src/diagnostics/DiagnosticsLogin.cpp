#include "diagnostics/DiagnosticsLogin.h"
#include "diagnostics/DiagnosticsUnits.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include "crypto/digests/OneShotDigests.h"
#include "crypto/setup/RandomNumbers.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/streams/Codecs.h"
#include "foundation/system/Clock.h"
#include "protected/ProtectedValueStore.h"
#include "protected/TextProtection.h"
#include "settings/TypedSettings.h"

using namespace diagnostics_units;

namespace {

constexpr std::size_t RandomTokenBytes = 16;

bool SameBytes(UStringRef<UTF8> a, UStringRef<UTF8> b) { return ConstantTimeEqual(AsStringView(a), AsStringView(b)); }

}  // namespace

DiagnosticsClock MonotonicDiagnosticsClock() {
  return [] { return MonotonicMicroseconds(); };
}

InvalidSessionToken::InvalidSessionToken() : ExceptionPL(MakeRef("Invalid session token")) {}

SessionToken::SessionToken(UStringRef<UTF8> text, std::int64_t created) : created_(created) {
  if (text.Length() > MaxBytes) throw InvalidSessionToken();
  text_ = CopiedUString<UTF8>(text);
}

CopiedUString<UTF8> Sha1Base64(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::string_view bytes(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  const std::string digest = DigestOfBytes(EVP_sha1(), bytes);
  std::string text = Base64Encode(ByteRange(std::string_view(digest)));
  if (!text.empty()) text.pop_back();
  return CopiedUString<UTF8>(MakeRef(text));
}

CopiedUString<UTF8> MakeRandomToken() {
  const std::vector<std::uint8_t> bytes = RandomBytes(RandomTokenBytes);
  return Sha1Base64(bytes.data(), bytes.data() + bytes.size());
}

CopiedUString<UTF8> ReadDiagnosticsPassword() {
  CopiedUString<UTF8> text = ConfigurationString(2, "VLTRelay", "Diagnostics", "Password", "").Value();
  if (text.IsEmpty()) text = GetProtectedValue(MakeRef("VLTRelay_Diagnostics_Password"), false);
  if (!textobfuscator::IsProtected(text.Ref())) return text;
  try {
    return textobfuscator::Reveal(text.Ref());
  } catch (...) {
    if (IsLogCategoryEnabled("critical")) {
      LogMessage("critical") << "An error occurred unobfuscating the password: " << CurrentExceptionMessage().Ref();
    }
    throw;
  }
}

bool CheckDiagnosticsPassword(UStringRef<UTF8> password, UStringRef<UTF8> given) {
  if (password.IsEmpty()) return true;
  // Both sides are digested first, so the comparison's time says nothing of
  // the password's length either.
  return ConstantTimeEqual(DigestOfBytes(EVP_sha256(), AsStringView(password)),
                           DigestOfBytes(EVP_sha256(), AsStringView(given)));
}

std::uint32_t RelayDiagnosticsLockoutChecker::GetMaxLoginAttempts() {
  return ConfigurationNumber(2, "VLTRelay", "Diagnostics", "MaxLoginAttempts", 5).Value();
}

std::int64_t RelayDiagnosticsLockoutChecker::GetLockoutDuration() {
  const std::uint32_t minutes = ConfigurationNumber(2, "VLTRelay", "Diagnostics", "LockoutDurationMinutes", 1).Value();
  return static_cast<std::int64_t>(minutes) * MicrosecondsPerMinute;
}

LoginAttemptTracker::LoginAttemptTracker(AccountLockoutPolicy& policy, DiagnosticsClock clock)
    : policy_(policy), clock_(clock ? std::move(clock) : MonotonicDiagnosticsClock()) {}

bool LoginAttemptTracker::IsLockedLocked(const Entry& entry, std::int64_t now) {
  const std::int64_t sinceLastFailure = now - entry.lastFailure;
  if (sinceLastFailure < GlobalBackOffLocked()) return true;
  if (entry.failures < policy_.GetMaxLoginAttempts()) return false;
  return sinceLastFailure < policy_.GetLockoutDuration();
}

std::int64_t LoginAttemptTracker::GlobalBackOffLocked() const {
  if (global_.failures < GlobalFreeFailures) return 0;
  std::int64_t backOff = GlobalFirstBackOff;
  for (std::uint32_t n = GlobalFreeFailures; n < global_.failures && backOff < GlobalMaxBackOff; ++n) backOff *= 2;
  return std::min(backOff, GlobalMaxBackOff);
}

bool LoginAttemptTracker::IsLockedOut(const std::string& caller) {
  RecursiveLockGuard hold(lock_);
  // A caller without failures of its own is never held back, whatever
  // others have tried: strangers cannot keep the administrator out.
  const auto found = entries_.find(caller);
  return found != entries_.end() && IsLockedLocked(found->second, clock_());
}

void LoginAttemptTracker::MakeRoomLocked(std::int64_t now) {
  if (entries_.size() < MaxCallers) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = IsLockedLocked(it->second, now) ? std::next(it) : entries_.erase(it);
  }
  if (entries_.size() < MaxCallers) return;
  const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.lastFailure < b.second.lastFailure;
  });
  entries_.erase(oldest);
}

void LoginAttemptTracker::RecordFailure(const std::string& caller) {
  RecursiveLockGuard hold(lock_);
  const std::int64_t now = clock_();
  auto found = entries_.find(caller);
  if (found == entries_.end()) {
    MakeRoomLocked(now);
    found = entries_.emplace(caller, Entry{0, now}).first;
  }
  Entry& entry = found->second;
  entry.failures = entry.failures < policy_.GetMaxLoginAttempts() ? entry.failures + 1 : 1;
  entry.lastFailure = now;
  if (now - global_.lastFailure > GlobalQuietPeriod) global_.failures = 0;
  if (global_.failures < std::numeric_limits<std::uint32_t>::max()) ++global_.failures;
  global_.lastFailure = now;
}

void LoginAttemptTracker::Reset(const std::string& caller) {
  RecursiveLockGuard hold(lock_);
  entries_.erase(caller);
  global_ = Entry{};
}

std::size_t LoginAttemptTracker::CallerCount() {
  RecursiveLockGuard hold(lock_);
  return entries_.size();
}

DiagnosticsSessions::DiagnosticsSessions(DiagnosticsClock clock)
    : clock_(clock ? std::move(clock) : MonotonicDiagnosticsClock()) {}

void DiagnosticsSessions::MakeRoomForCallerLocked() {
  if (nonces_.size() < MaxNonceCallers) return;
  const auto stalest = std::min_element(nonces_.begin(), nonces_.end(), [](const auto& a, const auto& b) {
    return a.second.back().Created() < b.second.back().Created();
  });
  nonces_.erase(stalest);
}

void DiagnosticsSessions::AddNonce(const std::string& caller, UStringRef<UTF8> nonce) {
  SessionToken token(nonce, clock_());
  RecursiveLockGuard hold(lock_);
  const auto found = nonces_.find(caller);
  if (found == nonces_.end()) {
    // Never an empty queue in the map: eviction looks at each newest nonce.
    MakeRoomForCallerLocked();
    std::deque<SessionToken> own;
    own.push_back(std::move(token));
    nonces_.emplace(caller, std::move(own));
    return;
  }
  std::deque<SessionToken>& own = found->second;
  while (own.size() >= MaxNoncesPerCaller) own.pop_front();
  own.push_back(std::move(token));
}

bool DiagnosticsSessions::HasNonce(const std::string& caller, UStringRef<UTF8> nonce) {
  RecursiveLockGuard hold(lock_);
  const auto found = nonces_.find(caller);
  if (found == nonces_.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const SessionToken& t) { return SameBytes(t.Text().Ref(), nonce); });
}

bool DiagnosticsSessions::RemoveNonce(const std::string& caller, UStringRef<UTF8> nonce) {
  RecursiveLockGuard hold(lock_);
  const auto found = nonces_.find(caller);
  if (found == nonces_.end()) return false;
  std::deque<SessionToken>& own = found->second;
  const auto token =
      std::find_if(own.begin(), own.end(), [&](const SessionToken& t) { return SameBytes(t.Text().Ref(), nonce); });
  if (token == own.end()) return false;
  own.erase(token);
  if (own.empty()) nonces_.erase(found);
  return true;
}

void DiagnosticsSessions::AddSession(UStringRef<UTF8> token) {
  SessionToken session(token, clock_());
  RecursiveLockGuard hold(lock_);
  sessions_.push_back(std::move(session));
}

std::int64_t DiagnosticsSessions::SessionSecondsLeft(UStringRef<UTF8> token) {
  if (token.IsEmpty()) return 0;
  const std::int64_t now = clock_();
  RecursiveLockGuard hold(lock_);
  for (const SessionToken& s : sessions_) {
    if (!SameBytes(s.Text().Ref(), token)) continue;
    if (s.IsExpired(Lifetime, now)) return 0;
    return std::max<std::int64_t>(1, (s.Created() + Lifetime - now) / MicrosecondsPerSecond);
  }
  return 0;
}

void DiagnosticsSessions::PurgeExpired() {
  const std::int64_t now = clock_();
  RecursiveLockGuard hold(lock_);
  const auto expired = [now](const SessionToken& t) { return t.IsExpired(Lifetime, now); };
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), expired), sessions_.end());
  for (auto it = nonces_.begin(); it != nonces_.end();) {
    std::deque<SessionToken>& own = it->second;
    own.erase(std::remove_if(own.begin(), own.end(), expired), own.end());
    it = own.empty() ? nonces_.erase(it) : std::next(it);
  }
}

std::size_t DiagnosticsSessions::NonceCount() {
  RecursiveLockGuard hold(lock_);
  std::size_t count = 0;
  for (const auto& [caller, own] : nonces_) count += own.size();
  return count;
}

std::size_t DiagnosticsSessions::NonceCallerCount() {
  RecursiveLockGuard hold(lock_);
  return nonces_.size();
}

std::size_t DiagnosticsSessions::SessionCount() {
  RecursiveLockGuard hold(lock_);
  return sessions_.size();
}
