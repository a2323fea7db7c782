#pragma once
// PostResultsConfiguration: everything the report path needs to know about
// its directories and limits. Received reports are buffered as numbered files
// in the data directory (plain reports) or its "ForwardingBufferDir"
// (compressed archives waiting for the parent); scratch files go to the 256
// subdirectories of "TemporaryDir"; optional carbon-copy directories keep
// copies; the encryption keys open encrypted reports and, while any is held,
// the deployment's encryption certificate re-encrypts what goes upward.
//
//   PostResultsConfiguration configuration;      // reads the settings
//   configuration.PrepareTemporaryDirectory();   // once, by the owner
//   FileLocation next = configuration.NextDataFile();
//
// Settings come from three places: raw values under
// "Software\Veltro\Keystone Server\PostResults" (scope 1), relay settings of
// ("VLTRelay", "PostResults") in scope 2 (numbers and the parent URL read
// again at each call), and the two data directories of ("Keystone Server",
// "Ingestor"). Without a StoragePath the data directories have no default
// and the constructor raises MissingRegistrySetting.
//
// Numbered files are named by 16 lower-case hexadecimal digits, so a sorted
// directory listing is the numeric order.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "crypto/setup/CryptoOwners.h"
#include "encoding/DateTime.h"
#include "forwarding/reports/ReportDecryptionKeys.h"
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"
#include "platform/threads/Locks.h"

struct evp_cipher_st;

// Names numbered files: a directory and a counter that starts above the
// largest hexadecimal name found in the directory (and in a second one, when
// given). Names are handed out by one atomic step, so concurrent callers
// never share a file.
//
//   NumberedFileDirectory dir(location);      // holds 000000000000002a
//   dir.NextFile();                           // .../000000000000002b
class NumberedFileDirectory {
 public:
  explicit NumberedFileDirectory(const FileLocation& directory,
                                 const std::optional<FileLocation>& second = std::nullopt);
  NumberedFileDirectory(const NumberedFileDirectory&) = delete;
  NumberedFileDirectory& operator=(const NumberedFileDirectory&) = delete;

  // Raises the counter above every name of the directory whose part before
  // its first '.' is a hexadecimal number.
  void Scan(const FileLocation& directory);
  FileLocation NextFile();
  const FileLocation& Directory() const { return directory_; }

  // The 16-digit name of a number.
  static CopiedUString<UTF8> NameOf(std::uint64_t number);

 private:
  FileLocation directory_;
  std::atomic<std::uint64_t> counter_{1};
};

// The deployment's encryption certificate, as the masthead names it; none
// when it names none. Raises when the masthead cannot be read.
using EncryptionCertificateSource = std::function<X509Ptr()>;

// Installs where the configurations take the encryption certificate from.
// Until one is installed there is no way to re-encrypt reports, so reports
// that arrive encrypted are kept encrypted (see CanReencrypt).
void SetEncryptionCertificateSource(EncryptionCertificateSource source);

// The subset of the configuration the forwarders use.
class PostResultsForwardingSettings {
 public:
  virtual ~PostResultsForwardingSettings() = default;
  virtual TimeInterval GetResultTimeLimit() = 0;
  virtual std::uint32_t GetResultSizeLimit() = 0;
  virtual std::uint32_t GetQueryResultSizeLimit() = 0;
  virtual CopiedUString<UTF8> GetParentRelayURL() = 0;
  virtual TimeInterval GetPostTimeout() = 0;
  virtual X509Ptr GetEncryptionCertificate() = 0;
  virtual const evp_cipher_st* GetReportCipher() = 0;
};

class PostResultsConfiguration : public PostResultsForwardingSettings {
 public:
  static constexpr std::uint32_t DefaultTimeoutSeconds = 300;
  static constexpr std::uint32_t DefaultBufferDirectoryMaxSize = 3145728;
  static constexpr std::uint32_t DefaultBufferDirectoryMaxCount = 10000;
  // Mode of the directories this configuration creates: reports and keys
  // belong to the service account alone.
  static constexpr std::uint32_t DirectoryMode = 0700;

  PostResultsConfiguration();
  ~PostResultsConfiguration() override;
  PostResultsConfiguration(const PostResultsConfiguration&) = delete;
  PostResultsConfiguration& operator=(const PostResultsConfiguration&) = delete;

  FileLocation GetTemporaryDirectory() const;
  // One of the 256 subdirectories 00..ff, round-robin over the process.
  FileLocation NextTemporaryDirectory() const;
  FileLocation GetDataDirectory() const { return dataDirectory_; }
  FileLocation GetFastDataDirectory() const { return fastDataDirectory_; }
  FileLocation GetForwardingBufferDirectory() const;
  FileLocation GetDebugDirectory() const;
  std::optional<FileLocation> GetCarbonCopyPath() const { return carbonCopyPath_; }
  std::optional<FileLocation> GetQueryCarbonCopyPath() const { return queryCarbonCopyPath_; }
  std::optional<FileLocation> GetRawCarbonCopyPath() const { return rawCarbonCopyPath_; }
  std::optional<FileLocation> GetQueryRawCarbonCopyPath() const { return queryRawCarbonCopyPath_; }

  FileLocation NextDataFile() { return data_->NextFile(); }
  FileLocation NextFastDataFile() { return fastData_->NextFile(); }
  FileLocation NextForwardingBufferFile() { return forwardingBuffer_->NextFile(); }
  std::optional<FileLocation> NextRawCarbonCopyFile();
  std::optional<FileLocation> NextQueryRawCarbonCopyFile();

  // Empties TemporaryDir (made when missing) and makes its 256
  // subdirectories. Called once by the report plug-in: nothing but
  // unfinished scratch files ever lives there.
  void PrepareTemporaryDirectory();

  // PostResultsForwardingSettings
  TimeInterval GetResultTimeLimit() override;
  std::uint32_t GetResultSizeLimit() override;
  std::uint32_t GetQueryResultSizeLimit() override;
  CopiedUString<UTF8> GetParentRelayURL() override;
  TimeInterval GetPostTimeout() override;
  // None while no decryption key is loaded; otherwise the masthead's
  // certificate, looked up again when the last look-up is over 60 s old.
  X509Ptr GetEncryptionCertificate() override;
  const evp_cipher_st* GetReportCipher() override;

  // Copies of the loaded keys, reloaded first when the directory changed.
  DecryptionKeyList GetDecryptionKeys();
  // Whether reports decrypted here can be encrypted again on their way up
  // (an encryption certificate source is installed).
  bool CanReencrypt() const;

  TimeInterval BodyReadTimeout() const { return bodyReadTimeout_; }
  std::uint32_t BufferDirectoryMaxSize() const { return bufferDirectoryMaxSize_; }
  std::uint32_t BufferDirectoryMaxCount() const { return bufferDirectoryMaxCount_; }
  std::uint32_t FastBufferDirectoryMaxSize() const { return fastBufferDirectoryMaxSize_; }
  std::uint32_t FastBufferDirectoryMaxCount() const { return fastBufferDirectoryMaxCount_; }

 private:
  void ReloadDecryptionKeysLocked();
  void ReloadDecryptionKeysIfChangedLocked();
  void LoadEncryptionCertificateLocked();
  std::optional<FileLocation> NextRawFile(const std::optional<FileLocation>& directory,
                                          std::unique_ptr<NumberedFileDirectory>& numbered);

  FileLocation dataDirectory_;
  FileLocation fastDataDirectory_;
  std::optional<FileLocation> carbonCopyPath_;
  std::optional<FileLocation> queryCarbonCopyPath_;
  std::optional<FileLocation> rawCarbonCopyPath_;
  std::optional<FileLocation> queryRawCarbonCopyPath_;
  std::unique_ptr<NumberedFileDirectory> data_;
  std::unique_ptr<NumberedFileDirectory> fastData_;
  std::unique_ptr<NumberedFileDirectory> forwardingBuffer_;
  RecursiveLock rawLock_;  // builds the raw carbon-copy directories on first use
  std::unique_ptr<NumberedFileDirectory> rawCarbonCopy_;       // rawLock_
  std::unique_ptr<NumberedFileDirectory> queryRawCarbonCopy_;  // rawLock_
  TimeInterval bodyReadTimeout_;
  std::uint32_t bufferDirectoryMaxSize_ = DefaultBufferDirectoryMaxSize;
  std::uint32_t bufferDirectoryMaxCount_ = DefaultBufferDirectoryMaxCount;
  std::uint32_t fastBufferDirectoryMaxSize_ = DefaultBufferDirectoryMaxSize;
  std::uint32_t fastBufferDirectoryMaxCount_ = DefaultBufferDirectoryMaxCount;

  RecursiveLock keyLock_;  // guards the four fields below
  DecryptionKeyList keys_;
  std::unique_ptr<KeyDirectoryWatcher> watcher_;
  X509Ptr certificate_;
  Stopwatch sinceCertificateLoad_;
};

// The carbon-copy locations of the raw settings ("Keystone Server",
// "PostResults") and of the relay settings ("VLTRelay", "PostResults"):
// none when empty or when the directory cannot be made.
std::optional<FileLocation> ReadCarbonCopyLocation(UStringRef<UTF8> name);
std::optional<FileLocation> ReadRelayCarbonCopyLocation(UStringRef<UTF8> name);
// Makes the directory unless the process-wide cache already answered for the
// same setting and location; a failure is logged once and remembered.
bool EnableCarbonCopy(const FileLocation& location, UStringRef<UTF8> name);
// Forgets the tried locations (keeping their answers), so the next
// EnableCarbonCopy of any name tries its directory again.
void ResetCarbonCopyCache();
