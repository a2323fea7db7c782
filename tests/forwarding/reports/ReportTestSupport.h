#pragma once
// Helpers of the report tests: a private VLT_ROOT whose configuration sets
// the server storage path (the report directories live below it), byte
// builders for the archive formats, and directory listings.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "relay/RelayTestSupport.h"
#include "support/TestSupport.h"

#include <cstring>

#include "foundation/streams/ByteStreams.h"

namespace reporttest {

// Reads a byte string in small pieces, so every reader above sees partial
// reads.
class StringReader : public DataReader {
 public:
  explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}
  bool AtEnd() override { return at_ >= bytes_.size(); }
  void Read(ByteCursor& cursor) override {
    const std::size_t n = std::min<std::size_t>({cursor.Remaining(), bytes_.size() - at_, 5});
    std::memcpy(cursor.current, bytes_.data() + at_, n);
    cursor.current += n;
    at_ += n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// A private root whose storage path is <root>/storage; extra sections are
// added to the configuration.
class ReportRoot {
 public:
  explicit ReportRoot(const relaytest::PrivateRoot::Sections& extra = {}) { Configure(extra); }

  void Configure(const relaytest::PrivateRoot::Sections& extra) {
    relaytest::PrivateRoot::Sections sections = extra;
    sections["Software\\Veltro\\Keystone Server\\GlobalOptions"]["StoragePath"] = Storage();
    root_.WriteRelayConfig(sections);
  }
  std::string Storage() const { return root_ / "storage"; }
  std::string DataDirectory() const { return Storage() + "/IngestorData/BufferDir"; }
  std::string BufferDirectory() const { return DataDirectory() + "/ForwardingBufferDir"; }
  std::string KeysDirectory() const { return Storage() + "/Encryption Keys"; }
  const relaytest::PrivateRoot& Root() const { return root_; }

  // A relay setting (scope 2) as a configuration section.
  static std::pair<std::string, std::map<std::string, std::string>> Relay(const std::string& module,
                                                                          const std::string& variable,
                                                                          const std::string& value) {
    return {relaytest::RelaySettingSection("VLTRelay", module, variable), {{"value", value}}};
  }

 private:
  relaytest::PrivateRoot root_;
};

// The regular files of a directory, sorted by name.
inline std::vector<std::string> Files(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      struct stat status {};
      const std::string path = directory + "/" + entry->d_name;
      if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) names.push_back(entry->d_name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string BigEndian(std::uint64_t value, int bytes) {
  std::string out(bytes, '\0');
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value & 0xff);
  return out;
}

inline std::string Section(const std::string& content) {
  return "PRFILE:" + BigEndian(content.size(), 8) + content;
}

inline std::string Marker(const char* kind) { return std::string("##") + kind + std::string("001", 3) + '\0'; }

// Takes a result archive apart into its sections' contents (FormatError-like
// failures as an empty list with `ok` false).
inline std::vector<std::string> Sections(const std::string& archive, bool* ok = nullptr) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < archive.size()) {
    if (archive.compare(at, 7, "PRFILE:") != 0 || at + 15 > archive.size()) {
      if (ok) *ok = false;
      return out;
    }
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<std::uint8_t>(archive[at + 7 + i]);
    out.push_back(archive.substr(at + 15, length));
    at += 15 + length;
  }
  if (ok) *ok = true;
  return out;
}

}  // namespace reporttest

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

#include "support/TestPKI.h"

namespace reporttest {

// The payload of a "##SC001" file.
inline std::string Expand(const std::string& compressed) {
  z_stream stream{};
  inflateInit(&stream);
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + 12));
  stream.avail_in = static_cast<uInt>(compressed.size() - 12);
  char buffer[4096];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  return out;
}

// A self-signed RSA certificate and its key (envelopes need a key that can
// carry the content key), made with the openssl command.
inline testsupport::TestCertificate MakeRSACertificate(const std::string& base) {
  testsupport::TestCertificate made;
  made.key = base + ".key";
  made.certificate = base + ".pem";
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + made.key + "' -out '" +
                              made.certificate + "' -subj /CN=reports -days 3 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return made;
}

// "##SC001" with the CRC left 0 and the zlib stream of the payload.
inline std::string Compress(const std::string& payload) {
  uLongf length = compressBound(payload.size());
  std::string out(length, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(payload.data()),
           payload.size());
  out.resize(length);
  return Marker("SC") + std::string(4, '\0') + out;
}

}  // namespace reporttest
