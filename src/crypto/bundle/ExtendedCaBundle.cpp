#include "crypto/bundle/ExtendedCaBundle.h"

#include <sys/stat.h>

#include "crypto/setup/CryptoConstants.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "platform/files/FileFeeding.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "platform/files/WholeFiles.h"
#include "platform/threads/Event.h"
#include "platform/threads/Locks.h"
#include "platform/threads/Thread.h"

namespace {

std::string BundlePathText(const FileLocation& location) { return std::string(AsStringView(location.Text().Ref())); }

void Debug(const std::string& line) {
  if (IsLogCategoryEnabled("debug")) LogMessage("debug") << MakeRef(line);
}

void Critical(const std::string& line) {
  if (IsLogCategoryEnabled("critical")) LogMessage("critical") << MakeRef(line);
}

bool IsRegularFileThere(const FileLocation& location) {
  FileStats stats;
  return !location.IsEmpty() && FileStats::Query(stats, location) == 0 && stats.Exists() && stats.IsRegularFile();
}

bool IsDirectoryThere(const FileLocation& location) {
  FileStats stats;
  return !location.IsEmpty() && FileStats::Query(stats, location) == 0 && stats.Exists() && stats.IsDirectory();
}

// The name ends in ".crt" or ".pem", in that case exactly.
bool IsCertificateName(const FileLocation& location) {
  const std::string_view path = AsStringView(location.Text().Ref());
  return path.ends_with(".crt") || path.ends_with(".pem");
}

// The certificate files of a directory in name order: regular files (links
// to them too) named *.crt or *.pem; subdirectories are not entered.
std::vector<FileLocation> CertificateFiles(const FileLocation& directory) {
  std::vector<FileLocation> files;
  if (!IsDirectoryThere(directory)) return files;
  for (UnixPlatform::FileLoop loop(directory); loop.HasEntry(); loop.Next()) {
    const FileStats& entry = loop.GetCurrent();
    if (entry.IsRegularFile() && IsCertificateName(entry.Location())) files.push_back(entry.Location());
  }
  return files;
}

void AppendStamp(std::string& out, const FileLocation& location) {
  out += BundlePathText(location);
  FileStats stats;
  if (location.IsEmpty() || FileStats::Query(stats, location) != 0 || !stats.Exists()) {
    out += "|-\n";
    return;
  }
  const struct stat& st = stats.Target();
  out += "|" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "|" +
         std::to_string(st.st_size) + "|" + std::to_string(st.st_ino) + "\n";
}

void AppendFile(std::string& bundle, const FileLocation& file) {
  StringAppender appender(&bundle);
  ReadFileInto(file, appender);
}

// Appends every certificate file of the directory, each followed by "\n".
// A failure ends this source only: what it appended stays. False after a
// failure.
bool AppendDirectory(std::string& bundle, const FileLocation& directory, const char* failureLead) {
  try {
    for (const FileLocation& file : CertificateFiles(directory)) {
      AppendFile(bundle, file);
      bundle += "\n";
      Debug("Added " + BundlePathText(file) + " to the ca bundle");
    }
  } catch (...) {
    Critical(failureLead + BundlePathText(directory));
    return false;
  }
  return true;
}

}  // namespace

ExtendedCaBundleManager::ExtendedCaBundleManager(const ExtendedCaBundleSources& sources, Event& stop)
    : sources_(sources), stop_(stop), end_(std::make_unique<Event>()) {}

ExtendedCaBundleManager::~ExtendedCaBundleManager() {
  if (!thread_.joinable()) return;
  end_->Signal();
  thread_.join();
}

void ExtendedCaBundleManager::Start() {
  thread_ = std::thread([this] { Run(); });
}

void ExtendedCaBundleManager::Run() {
  SetCurrentThreadName("ExtendedCaBundleManager");
  Debug("Starting ExtendedCaBundleManager");
  do {
    try {
      Debug("ExtendedCaBundleManager running");
      if (RunPass()) Debug("Extended CA Bundle updated");
    } catch (...) {
      Debug("Error in ExtendedCaBundleManager loop: " + std::string(AsStringView(CurrentExceptionMessage().Ref())));
    }
  } while (Event::WaitForEither(stop_, *end_, PassInterval) == nullptr);
  Debug("Stopping ExtendedCaBundleManager");
}

std::string ExtendedCaBundleManager::Fingerprint() const {
  std::string out = sources_.IgnoreDefaultCertificates() ? "ignore-default\n" : "with-default\n";
  const FileLocation defaultBundle = sources_.DefaultBundleLocation();
  AppendStamp(out, defaultBundle);
  for (const FileLocation& directory : {sources_.AppCertificatesDirectory(), sources_.CustomCertificatesDirectory()}) {
    out += "dir ";
    AppendStamp(out, directory);
    for (const FileLocation& file : CertificateFiles(directory)) AppendStamp(out, file);
  }
  AppendStamp(out, sources_.CustomCertificateFile());
  try {
    out += sources_.ProductCertificatesPEM();
  } catch (...) {
    // Rebuilt like any change: the rebuild then leaves the product's block out.
    out += "product certificates unreadable\n";
  }
  return out;
}

bool ExtendedCaBundleManager::RunPass() {
  if (!sources_.CheckInternet()) return false;
  const std::string fingerprint = Fingerprint();
  const bool missing = !Exists(sources_.ExtendedBundleLocation());
  // A bundle that was never built (no certificate of the administrator's)
  // is missing on purpose: it is built again only when a source changes.
  if (fingerprint == fingerprint_ && !(missing && built_)) return false;
  fingerprint_ = fingerprint;
  return Rebuild();
}

bool ExtendedCaBundleManager::Rebuild() {
  // Every source step that fails says so and the rebuild goes on without
  // it; the rebuild then is no success, though a bundle is written.
  bool complete = true;
  try {
    const FileLocation extended = sources_.ExtendedBundleLocation();
    const FileLocation defaultBundle = sources_.DefaultBundleLocation();
    const bool ignoreDefault = sources_.IgnoreDefaultCertificates();
    std::string bundle;
    if (!ignoreDefault && !Exists(defaultBundle)) {
      Debug("Failed in creating the extended CA bundle: Unable to retrieve the default CA bundle");
      complete = false;
    } else {
      complete = AppendDirectory(bundle, sources_.AppCertificatesDirectory(), "Error in copying app certificates from: ");
      const FileLocation customDirectory = sources_.CustomCertificatesDirectory();
      if (!customDirectory.IsEmpty()) {
        complete = AppendDirectory(bundle, customDirectory, "Error in copying custom certificates from: ") && complete;
      }
      const FileLocation customFile = sources_.CustomCertificateFile();
      if (IsRegularFileThere(customFile)) {
        try {
          Debug("_VLTRelay_Download_CaCertPath is set to: " + BundlePathText(customFile) +
                ". The _VLTRelay_Download_CaCertPath setting is deprecated, it is recommended to replace it with "
                "the _VLTRelay_Download_CaCertDirectory setting");
          AppendFile(bundle, customFile);
          bundle += "\n";
          Debug("Added " + BundlePathText(customFile) + " to the ca bundle");
        } catch (...) {
          Critical("Error in copying custom certificate file set in _VLTRelay_Download_CaCertPath from: " +
                   BundlePathText(customFile));
          complete = false;
        }
      }
      try {
        const std::string product = sources_.ProductCertificatesPEM();
        if (!product.empty()) {
          bundle += product;
          bundle += "\n";
          Debug("Added Veltro certificates to the ca bundle");
        }
      } catch (...) {
        Critical("Error in copying Veltro certificates");
        complete = false;
      }
      if (!bundle.empty() && !ignoreDefault) {
        try {
          AppendFile(bundle, defaultBundle);
          Debug("Added " + BundlePathText(defaultBundle) + " to the ca bundle");
        } catch (...) {
          Critical("Error in copying default certificates from: " + BundlePathText(defaultBundle));
          complete = false;
        }
      }
    }
    RecursiveLockGuard hold(ExtendedCaBundleLock());
    if (bundle.empty()) {
      // Nothing beyond the default bundle: downloads use that one itself.
      ForceNonexistence(extended);
      built_ = false;
      return complete;
    }
    WriteWholeFile(ByteRange(std::string_view(bundle)), extended);
    built_ = true;
    Debug("The extended CA bundle file has been created");
    return complete;
  } catch (...) {
    Critical("Error in creating the extended CA bundle: " + std::string(AsStringView(CurrentExceptionMessage().Ref())));
    return false;
  }
}

FileLocation ExtendedCaBundleManager::CaFileForDownloads() const {
  FileLocation extended;
  {
    RecursiveLockGuard hold(ExtendedCaBundleLock());
    extended = sources_.ExtendedBundleLocation();
    if (IsRegularFileThere(extended)) return extended;
  }
  return sources_.DefaultBundleLocation();
}
