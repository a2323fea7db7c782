#pragma once
// The TLS key log: the secrets of the server's TLS sessions, one line each in
// the format network analysers read, appended to a file named by the
// SSLPreMasterSecretPath setting, for troubleshooting only. Off unless that
// setting is given; once the file reaches its size limit or a write fails it
// is closed for good until the process restarts.
//
//   EnableTLSKeyLog(config.SSLPreMasterSecretPath, config.SSLPreMasterSecretOutputFileMaxlen);
//   if (IsTLSKeyLogEnabled()) SSL_CTX_set_keylog_callback(context, WriteTLSKeyLogLine);
//
// Caveat: the file lets anyone who reads it decrypt the recorded traffic; it
// is created readable by its owner only.
#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/streams/ByteStreams.h"
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"

// One key log file. The process has one (below); tests make their own.
class TLSKeyLog {
 public:
  // limit: bytes, 0 for none.
  TLSKeyLog(FileLocation location, std::uint64_t limit);
  ~TLSKeyLog();
  TLSKeyLog(const TLSKeyLog&) = delete;
  TLSKeyLog& operator=(const TLSKeyLog&) = delete;

  // Appends the line (cut to 511 bytes) and a line feed. The first call opens
  // the file, creating its folder when missing. The line that reaches the
  // limit is still written, then the file is closed. Never throws.
  void Write(const char* line) noexcept;

  // Test seam: runs in Write between reading the descriptor and writing.
  std::function<void()> beforeWriteForTesting;

 private:
  void Open() noexcept;
  void CloseAfterFailure(int error) noexcept;
  void CloseAtLimit() noexcept;
  // Closes a descriptor already taken out of descriptor_ once no writer
  // still holds it.
  void CloseTaken(int fd) noexcept;

  FileLocation location_;
  std::uint64_t limit_;
  std::once_flag opened_;
  std::atomic<int> descriptor_{-1};
  std::atomic<std::uint64_t> bytes_{0};
  // Writers between reading the descriptor and the end of their write.
  std::atomic<int> writers_{0};
  std::mutex closeLock_;
};

// Enables the process's key log when the location is not empty (logging
// where it writes at "critical"); call once at start-up, before the TLS
// contexts are made. There is no way to switch it off again.
void EnableTLSKeyLog(const FileLocation& location, std::uint64_t limit);
bool IsTLSKeyLogEnabled();
// The library's key log callback for the process's key log.
void WriteTLSKeyLogLine(const SSL* connection, const char* line);

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
CopiedUString<UTF8> HexSHA256(ByteRange bytes);
