#include "forwarding/upstream/PasswordProtectedRequestHelper.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "crypto/digests/OneShotDigests.h"
#include "foundation/streams/Codecs.h"
#include "http/server/HTTPHeaderMap.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileSinks.h"
#include "platform/files/FileStats.h"
#include "settings/TypedSettings.h"
#include "protected/ProtectedValueStore.h"
#include "protected/TextProtection.h"

namespace {

constexpr std::size_t MaximumTrackedAddresses = 4096;

std::string AddressKey(const IPAddress& client) {
  return std::string(reinterpret_cast<const char*>(client.Bytes()), 16) + (client.IsIPv6() ? '6' : '4');
}

}  // namespace

FailedAttemptLimiter::FailedAttemptLimiter(std::uint32_t limit, std::chrono::steady_clock::duration window,
                                           Clock clock)
    : limit_(limit), window_(window), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point FailedAttemptLimiter::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void FailedAttemptLimiter::PruneExpired(std::chrono::steady_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.windowStart >= window_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool FailedAttemptLimiter::IsBlocked(const IPAddress& client) {
  const auto now = Now();
  const std::lock_guard<std::mutex> hold(mutex_);
  const auto it = entries_.find(AddressKey(client));
  if (it == entries_.end()) return false;
  if (now - it->second.windowStart >= window_) {
    entries_.erase(it);
    return false;
  }
  return it->second.failures >= limit_;
}

void FailedAttemptLimiter::RecordFailure(const IPAddress& client) {
  const auto now = Now();
  const std::lock_guard<std::mutex> hold(mutex_);
  const std::string key = AddressKey(client);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= MaximumTrackedAddresses) PruneExpired(now);
    // Many addresses guessing at once: the table stays bounded; the oldest
    // key's count is the one forgotten.
    if (entries_.size() >= MaximumTrackedAddresses) entries_.erase(entries_.begin());
    it = entries_.emplace(key, Entry{0, now}).first;
  } else if (now - it->second.windowStart >= window_) {
    it->second = Entry{0, now};
  }
  ++it->second.failures;
}

PasswordProtectedRequestHelper::PasswordProtectedRequestHelper(FileLocation passwordsFile,
                                                               UStringRef<UTF8> settingVariable,
                                                               UStringRef<UTF8> protectedValueName,
                                                               std::optional<CopiedUString<UTF8>> configuredPassword)
    : passwordsFile_(std::move(passwordsFile)),
      settingVariable_(settingVariable),
      protectedValueName_(protectedValueName),
      configuredPassword_(std::move(configuredPassword)),
      limiter_(FailureLimit, FailureWindow) {}

void PasswordProtectedRequestHelper::SetClockForTesting(FailedAttemptLimiter::Clock clock) {
  limiter_.SetClock(std::move(clock));
}

std::optional<CopiedUString<UTF8>> PasswordProtectedRequestHelper::ExpectedPassword() {
  if (configuredPassword_) return configuredPassword_;
  ConfigurationString setting(2, MakeRef("VLTRelay"), MakeRef("Comm"), settingVariable_.Ref(), MakeRef(""));
  CopiedUString<UTF8> value = setting.Value();
  if (value.IsEmpty()) value = GetProtectedValue(protectedValueName_.Ref(), false);
  if (value.IsEmpty()) return std::nullopt;
  if (!textobfuscator::IsProtected(value.Ref()) &&
      !IsSettingInClientConfig(2, MakeRef("VLTRelay"), MakeRef("Comm"), settingVariable_.Ref())) {
    // The plain password leaves the configuration file on first use; it is
    // stored encrypted, never in the reversible legacy form.
    if (SetProtectedValue(RelayProtectedStore, protectedValueName_.Ref(), textobfuscator::Protect(value.Ref()).Ref())) {
      setting.Set(MakeRef(""));
    }
  }
  return textobfuscator::Reveal(value.Ref());
}

PasswordCheckResult PasswordProtectedRequestHelper::CheckAuthorization(const HTTPHeaderMap& headers,
                                                                       const IPAddress& client) {
  const std::optional<CopiedUString<UTF8>> expected = ExpectedPassword();
  if (!expected && !Exists(passwordsFile_)) return PasswordCheckResult::NotAllowed;

  const HTTPHeaderMap::ValueList* authorization = headers.Find(MakeRef("Authorization"));
  if (authorization == nullptr || authorization->empty()) return PasswordCheckResult::Rejected;
  const std::string_view value = AsStringView(authorization->front().Ref());
  constexpr std::string_view basic = "Basic ";
  if (value.substr(0, basic.size()) != basic) return PasswordCheckResult::Rejected;
  const auto credentials = DecodeBasicCredentials(MakeRef(value.substr(basic.size())));
  if (!credentials) return PasswordCheckResult::Rejected;
  if (AsStringView(credentials->first.Ref()) != ManualRequestUser) return PasswordCheckResult::Rejected;

  if (limiter_.IsBlocked(client)) return PasswordCheckResult::Rejected;
  const std::string_view password = AsStringView(credentials->second.Ref());
  if (expected && ConstantTimeEqual(password, AsStringView(expected->Ref()))) return PasswordCheckResult::Accepted;
  if (Exists(passwordsFile_) && ConsumeOneTimePassword(password)) return PasswordCheckResult::Accepted;
  limiter_.RecordFailure(client);
  return PasswordCheckResult::Rejected;
}

bool PasswordProtectedRequestHelper::ConsumeOneTimePassword(std::string_view password) {
  const RecursiveLockGuard hold(fileLock_);
  std::ifstream in(passwordsFile_.ToPathString().CStr(), std::ios::binary);
  if (!in) {
    if (!Exists(passwordsFile_)) return false;  // removed meanwhile
    throw ExceptionPL(MakeRef("Unable to read the one-time passwords file"));
  }
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ExceptionPL(MakeRef("Unable to read the one-time passwords file"));
  std::string rest;
  // A wrong password only reads the file: nothing is written unless a line
  // is used up.
  if (!RemovePasswordLines(content, password, rest)) return false;
  TemporaryFile replacement(passwordsFile_.Parent());
  if (!rest.empty()) {
    FileWriter(replacement.Path(), 0)
        .Receive(reinterpret_cast<const std::uint8_t*>(rest.data()),
                 reinterpret_cast<const std::uint8_t*>(rest.data() + rest.size()));
  }
  replacement.Commit(passwordsFile_);
  return true;
}

std::optional<std::pair<CopiedUString<UTF8>, CopiedUString<UTF8>>> DecodeBasicCredentials(UStringRef<UTF8> text) {
  const std::vector<std::uint8_t> decoded = Base64Decode(text);
  const std::string_view bytes(reinterpret_cast<const char*>(decoded.data()), decoded.size());
  const std::size_t colon = bytes.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(CopiedUString<UTF8>(MakeRef(bytes.substr(0, colon))),
                        CopiedUString<UTF8>(MakeRef(bytes.substr(colon + 1))));
}

bool RemovePasswordLines(std::string_view content, std::string_view password, std::string& rest) {
  rest.clear();
  if (password.empty()) return false;
  bool matched = false;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (ConstantTimeEqual(line, password)) {
      matched = true;
    } else {
      rest.append(line);
      rest.push_back('\n');
    }
  }
  return matched;
}
