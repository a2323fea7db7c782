#include "http/tls/TLSKeyLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "crypto/digests/HashValue.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/text/RawByteText.h"
#include "platform/files/FileOperations.h"

namespace {

constexpr std::size_t MaxLineLength = 511;

CopiedUString<UTF8> LocationText(const FileLocation& location) {
  if (location.IsRaw()) return BinaryToUTF8String(location.PathBytes());
  return location.Text();
}

bool ExistsEntry(const char* path) {
  struct stat status;
  return ::lstat(path, &status) == 0;
}

}  // namespace

TLSKeyLog::TLSKeyLog(FileLocation location, std::uint64_t limit) : location_(std::move(location)), limit_(limit) {}

TLSKeyLog::~TLSKeyLog() {
  const int fd = descriptor_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void TLSKeyLog::Open() noexcept {
  try {
    const FileLocation parent = location_.Parent();
    if (!ExistsEntry(parent.ToPathString().CStr())) ForceDirectoryExistenceUnchecked(parent);
    const LocalPathString path = location_.ToPathString();
    const int fd = ::open(path.CStr(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int error = errno;
      LogMessage(MakeRef("critical")) << "Unable to write the Output SSL Master Secret file: "
                                      << LocationText(location_) << "; " << std::strerror(error);
      return;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) {
      ::close(fd);
      return;
    }
    bytes_.store(static_cast<std::uint64_t>(status.st_size));
    descriptor_.store(fd);
  } catch (...) {
    // A folder that cannot be made or a path that cannot be named: the log
    // stays closed, the handshake goes on.
  }
}

void TLSKeyLog::Write(const char* line) noexcept {
  std::call_once(opened_, [this] { Open(); });
  // Counted in before the descriptor is read: a closer that took the
  // descriptor away waits for this write, so a secret line never lands in
  // whatever file or socket reuses the number after the close.
  writers_.fetch_add(1);
  const int fd = descriptor_.load();
  if (fd < 0) {
    writers_.fetch_sub(1);
    return;
  }
  char buffer[MaxLineLength + 1];
  const std::size_t n = ::strnlen(line, MaxLineLength);
  std::memcpy(buffer, line, n);
  buffer[n] = '\n';
  const std::uint64_t before = bytes_.fetch_add(n + 1);
  if (limit_ != 0 && before >= limit_) {
    writers_.fetch_sub(1);
    return;
  }
  if (beforeWriteForTesting) beforeWriteForTesting();
  const bool written = ::write(fd, buffer, n + 1) >= 0;
  const int error = errno;
  writers_.fetch_sub(1);
  if (!written) {
    CloseAfterFailure(error);
    return;
  }
  if (limit_ != 0 && before + n + 1 >= limit_) CloseAtLimit();
}

void TLSKeyLog::CloseTaken(int fd) noexcept {
  while (writers_.load() != 0) std::this_thread::yield();
  ::close(fd);
}

void TLSKeyLog::CloseAfterFailure(int error) noexcept {
  try {
    LogMessage(MakeRef("critical")) << "Error writing to Output SSL Master Secret file "
                                    << LocationText(location_) << ": " << std::strerror(error);
  } catch (...) {
  }
  std::lock_guard<std::mutex> hold(closeLock_);
  const int fd = descriptor_.exchange(-1);
  if (fd >= 0) CloseTaken(fd);
}

void TLSKeyLog::CloseAtLimit() noexcept {
  std::lock_guard<std::mutex> hold(closeLock_);
  const int fd = descriptor_.exchange(-1);
  if (fd < 0) return;
  try {
    LogMessage(MakeRef("critical")) << "The Output SSL Master Secret file " << LocationText(location_)
                                    << " exceeded the max length (" << limit_ << " B), no line will be added.";
  } catch (...) {
  }
  CloseTaken(fd);
}

namespace {

// Set once at start-up, before any context carries the callback, and kept
// until exit: readers on connection threads need no lock.
std::unique_ptr<TLSKeyLog>& ProcessKeyLog() {
  static std::unique_ptr<TLSKeyLog> log;
  return log;
}
std::atomic<bool> keyLogEnabled{false};

}  // namespace

void EnableTLSKeyLog(const FileLocation& location, std::uint64_t limit) {
  if (location.IsEmpty()) return;
  if (keyLogEnabled.load()) return;
  ProcessKeyLog() = std::make_unique<TLSKeyLog>(location, limit);
  keyLogEnabled.store(true);
  LogMessage(MakeRef("critical")) << "Writing the SSL Master Secret keys in file: " << LocationText(location) << ".";
}

bool IsTLSKeyLogEnabled() { return keyLogEnabled.load(); }

void WriteTLSKeyLogLine(const SSL*, const char* line) {
  if (!keyLogEnabled.load()) return;
  ProcessKeyLog()->Write(line);
}

CopiedUString<UTF8> HexSHA256(ByteRange bytes) {
  OpenSSLHashReceiver sha(DigestNID::SHA256);
  sha.ReceiveAll(bytes.begin, bytes.end);
  return sha.GetHashValue().ToHexString();
}
