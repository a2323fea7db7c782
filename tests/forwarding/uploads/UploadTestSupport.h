#pragma once
// Fixtures of the upload tests: a private VLT_ROOT whose relay settings a
// test sets one by one, the buffer directories under it, and the digests of
// test payloads.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "foundation/streams/ByteStreams.h"
#include "sites/archives/Archives.h"
#include "relay/RelayTestSupport.h"
#include "settings/ConfigurationFiles.h"
#include "support/TestSupport.h"

namespace uploadtest {

inline std::string Hex(const unsigned char* bytes, unsigned int length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return out;
}

inline std::string DigestHex(const std::string& bytes, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
  return Hex(out, length);
}
inline std::string SHA1(const std::string& bytes) { return DigestHex(bytes, EVP_sha1()); }
inline std::string SHA256(const std::string& bytes) { return DigestHex(bytes, EVP_sha256()); }

// Bytes that differ from one position to the next.
inline std::string Payload(std::size_t size, unsigned seed = 7) {
  std::string out(size, '\0');
  unsigned x = seed;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets a file's modification time this many hours in the past.
inline void AgeFile(const std::string& path, double hours) {
  timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= static_cast<time_t>(hours * 3600);
  times[1] = times[0];
  ::lutimes(path.c_str(), times);
}

// An upload for the ingest processing: the files (name, content) as an
// entry archive in the "##SC001" format, written by the relay's own writer.
inline std::string CompressedArchive(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  StringReceiver sink(&out);
  ArchiveWriter archive(sink, false, false);
  for (const auto& [name, content] : files) {
    DataReceiver& entry = archive.BeginFileEntry(MakeRef(name), 1797156000000000, content.size());
    entry.ReceiveRange(reinterpret_cast<const std::uint8_t*>(content.data()),
                       reinterpret_cast<const std::uint8_t*>(content.data()) + content.size());
  }
  archive.Finish();
  return out;
}

// VLT_ROOT on a scratch directory; relay settings (application VLTRelay
// unless given) are written to its configuration file as they are set.
class UploadRoot {
 public:
  UploadRoot() {
    testsupport::EnsureCryptoSetUp();
    Set("UploadManager", "BufferDirectory", Buffer());
    Set("HTTPServer", "ServerRootPath", root_ / "www");
  }
  ~UploadRoot() { ResetConfigFilesForTesting(); }

  void Set(const std::string& module, const std::string& variable, const std::string& value,
           const std::string& application = "VLTRelay") {
    sections_[relaytest::RelaySettingSection(application, module, variable)]["value"] = value;
    root_.WriteRelayConfig(sections_);
    ResetConfigFilesForTesting();
  }

  // Any other configuration entry (the sections of other applications).
  void SetEntry(const std::string& section, const std::string& name, const std::string& value) {
    sections_[section][name] = value;
    root_.WriteRelayConfig(sections_);
    ResetConfigFilesForTesting();
  }

  std::string Buffer() const { return root_ / "up/BufferDir"; }
  std::string Path(const std::string& relative) const { return root_ / relative; }

 private:
  relaytest::PrivateRoot root_;
  relaytest::PrivateRoot::Sections sections_;
};

}  // namespace uploadtest
