#pragma once
// Site content for the gather-run tests, made with the project's own
// writers: signed file lists from the deployment maker (signers of the test
// PKI), archives with the archive writer, diff sites in their entry format,
// everything in the "##SC001" framing the parent stores sites in.
#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "deployment/DeploymentMaker.h"
#include "foundation/streams/ByteStreams.h"
#include "sites/archives/Archives.h"
#include "sites/archives/CompressedFiles.h"

namespace gathertest {

using Files = std::map<std::string, std::string>;

inline std::string DigestHex(const std::string& bytes, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
  static const char Hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += Hex[digest[i] >> 4];
    out += Hex[digest[i] & 15];
  }
  return out;
}
inline std::string Sha256Hex(const std::string& bytes) { return DigestHex(bytes, EVP_sha256()); }
inline std::string Sha1Hex(const std::string& bytes) { return DigestHex(bytes, EVP_sha1()); }

inline std::string Compressed(const std::string& plain) {
  std::string packed;
  StringReceiver sink(&packed);
  CompressedFileWriter writer;
  writer.SetOutput(sink);
  writer.ReceiveAll(plain);
  return packed;
}

constexpr const char* EntryTime = "Sun, 13 Dec 2026 10:00:00 +0000";
// The same time in microseconds since 1970.
constexpr std::int64_t EntryTimePoint = 1797156000000000LL;

// One list entry per file; `url` overrides the URL of a name. A name with
// "/" is a file in a sub-folder: a "NONCLIENTFILEPATH" entry.
inline std::vector<std::vector<std::pair<std::string, std::string>>> Entries(
    const Files& files, const std::map<std::string, std::string>& url = {}) {
  std::vector<std::vector<std::pair<std::string, std::string>>> entries;
  for (const auto& [name, content] : files) {
    const auto u = url.find(name);
    const std::size_t slash = name.rfind('/');
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    entries.push_back({{"type", slash == std::string::npos ? "FILE" : "NONCLIENTFILEPATH"},
                       {"name", name},
                       {"url", u != url.end() ? u->second : "http://content.test/files/" + leaf},
                       {"modified", EntryTime},
                       {"size", std::to_string(content.size())},
                       {"hashinfo", "sha256," + Sha256Hex(content)}});
  }
  return entries;
}

struct ListSpec {
  std::uint32_t version = 1;
  Files files;
  std::map<std::string, std::string> urls;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string signer = "actionsite";
  std::vector<std::string> chain = {"actionsite-registrar-sha256"};
};

inline ListSpec Spec(std::uint32_t version, Files files, std::string signer = "actionsite",
                     std::vector<std::string> chain = {"actionsite-registrar-sha256"}) {
  ListSpec spec;
  spec.version = version;
  spec.files = std::move(files);
  spec.signer = std::move(signer);
  spec.chain = std::move(chain);
  return spec;
}

// The signed list message, as the parent keeps it uncompressed.
inline std::string SignedMessage(const ListSpec& spec) {
  deployment::FileListOptions o;
  // The parent names its full site by some URL of its own; the relay fetches
  // the last segment from the site's directory.
  o.headers = {{"Version", std::to_string(spec.version)}, {"FullSiteURL", "http://content.test/site/__fullsite"}};
  o.headers.insert(o.headers.end(), spec.headers.begin(), spec.headers.end());
  o.entries = Entries(spec.files, spec.urls);
  o.pkiDirectory = VLT_TEST_PKI_DIR;
  o.signerName = spec.signer;
  o.chainNames = spec.chain;
  return deployment::MakeFileList(o);
}

// The signed list as the parent sends it: compressed.
inline std::string SignedList(const ListSpec& spec) { return Compressed(SignedMessage(spec)); }

// A full-site archive of the files, compressed.
// Entries carry `time` (a parent's own archive gives each file its list
// entry's time).
inline std::string Archive(const Files& files, std::int64_t time = 1765620000000000LL) {
  std::string packed;
  StringReceiver sink(&packed);
  ArchiveWriter writer(sink, false, false);
  for (const auto& [name, content] : files) {
    DataReceiver& body = writer.BeginFileEntry(MakeRef(name), time, content.size());
    body.ReceiveAll(content);
  }
  writer.Finish();
  return packed;
}

// One diff-site entry: a whole file, or a delta under "__dif_{name}".
inline std::string DiffEntry(const std::string& name, const std::string& content) {
  std::string e = "_";
  e += static_cast<char>(name.size());
  e += name;
  const std::string time = EntryTime;
  e += static_cast<char>(time.size());
  e += time;
  const auto size = static_cast<std::uint32_t>(content.size());
  for (int i = 0; i < 4; ++i) e += static_cast<char>((size >> (8 * i)) & 0xFF);
  return e + content;
}

// A diff site of the entries: the stream, and compressed as a file.
inline std::string DiffSiteStream(const std::vector<std::string>& entries) {
  std::string plain;
  for (const std::string& e : entries) plain += e;
  return plain + std::string("_\0", 2);
}
inline std::string DiffSite(const std::vector<std::string>& entries) { return Compressed(DiffSiteStream(entries)); }

// Delta instructions (one length byte each).
inline std::string Copy(std::uint8_t n) { return std::string{'\x41', static_cast<char>(n)}; }
inline std::string Skip(std::uint8_t n) { return std::string{'\x21', static_cast<char>(n)}; }
inline std::string Insert(const std::string& bytes) {
  return std::string{'\x11', static_cast<char>(bytes.size())} + bytes;
}

}  // namespace gathertest
