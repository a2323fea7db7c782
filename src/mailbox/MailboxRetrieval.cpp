// The relay's side of the mailbox traffic with its parent (the request, the
// files and the certificates it names) and the upkeep of the file store.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include "crypto/digests/FileDigests.h"
#include "crypto/digests/HashAlgorithms.h"
#include "foundation/errors/LogSeam.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPResponseWriter.h"
#include "mailbox/MailboxFileStore.h"
#include "mailbox/MailboxState.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileRetry.h"
#include "platform/files/FileSinks.h"
#include "platform/files/FileStats.h"
#include "registration/ClientRegistrationList.h"
#include "settings/TypedSettings.h"
#include "sites/archives/ZlibFilters.h"

namespace {

namespace fs = std::filesystem;

void RetrievalDebug(const std::string& line) {
  if (IsLogCategoryEnabled(MakeRef("debug"))) LogMessage("debug") << MakeRef(std::string_view(line));
}

// GETs the URL from the parent into `body`: status 200 only, the connect
// time-out of ("HTTPRequestSender", "Connect", "TimeoutSeconds") (default 10
// s), 30 s without progress, and the stop event ending the transfer.
void FetchFromParent(HTTPRequester& requester, const std::string& url, DataReceiver& body, Event& stop) {
  EventInterruptor interruptor(stop);
  HTTPRequestOptions options;
  options.connectTimeout =
      static_cast<std::int64_t>(ConfigurationNumber(2, "HTTPRequestSender", "Connect", "TimeoutSeconds", 10).Value()) *
      1000000;
  options.inactivityTimeout = 30'000'000;
  options.interruptor = &interruptor;
  HTTP200ResponseReceiver receiver(body);
  requester.GetText(MakeRef(url), receiver, {}, &interruptor, false, options);
}

// Passes a body on up to a bound: the bytes that would take it past the
// bound go nowhere, and `refuse`, which throws, ends the transfer instead.
class LimitedBody : public DataReceiver {
 public:
  LimitedBody(DataReceiver& target, std::uint64_t limit, std::function<void()> refuse)
      : target_(target), limit_(limit), refuse_(std::move(refuse)) {}
  void Begin() override {
    received_ = 0;
    target_.Begin();
  }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    const auto n = static_cast<std::uint64_t>(end - begin);
    if (n > limit_ - received_) refuse_();
    received_ += n;
    target_.ReceiveRange(begin, end);
  }
  void End() override { target_.End(); }

 private:
  DataReceiver& target_;
  std::uint64_t limit_;
  std::function<void()> refuse_;
  std::uint64_t received_ = 0;
};

// Exactly one PEM certificate and nothing else that reads as one.
bool IsOnePEMCertificate(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!in) return false;
  std::unique_ptr<X509, decltype(&X509_free)> first(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!first) return false;
  std::unique_ptr<X509, decltype(&X509_free)> second(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
  ERR_clear_error();
  return !second;
}

// Writes the bytes to a new file in `scratch`, flushes it to disk, and
// moves it to `destination` in one step, so that readers of the web root
// see the whole file or none.
void CommitMailboxItem(const FileLocation& scratch, const FileLocation& destination, const std::string& bytes) {
  ForceDirectoryExistenceUnchecked(scratch);
  TemporaryFile file(scratch);
  FileDataSink sink;
  sink.SetPath(file.Path(), 0);
  sink.ReceiveAll(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                  reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
  ForceDirectoryExistenceUnchecked(destination.Parent());
  file.Commit(destination);
}

// Something other than a plain file at the location (a link planted there,
// a folder) is treated as missing: only complete downloads are put there.
bool PlainFileAt(const FileLocation& location) {
  std::error_code error;
  return fs::symlink_status(std::string(AsStringView(location.ToText().Ref())), error).type() == fs::file_type::regular;
}

// Temporary downloads live in the mailbox directory itself, on the same file
// system as their final place, so the move is one rename.
FileLocation ScratchDirectory(const FileLocation& mailboxDirectory) {
  return FileLocation::Child(mailboxDirectory, MakeRef("incoming"));
}

// The lower-case hexadecimal name of a digest of one of the lengths files
// are named by (MD5, SHA-1, SHA-224, SHA-256, SHA-384, SHA-512).
bool IsDigestHexName(std::string_view name) {
  if (DigestNIDForHexLength(name.size()) == 0) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string MailboxState::GetParentURL() {
  ConfigurationString url(2, "Keystone Server", "ClientRegister", "ParentRelayURL", "");
  if (url.Value().IsEmpty()) throw ExceptionPL(MakeRef("parent relay URL is not set"));
  return std::string(AsStringView(url.Value().Ref()));
}

MailboxResponse MailboxState::RequestMailboxesFromParent(const MailboxRequest& request, const std::string& parentURL,
                                                         HTTPRequester& requester, Event& stop, bool verify) {
  RetrievalDebug("Mailbox gather: serializing request");
  const std::string text = WriteMailboxRequest(request);
  const std::string deflated = ZlibCompressText(ByteRange(std::string_view(text)));
  std::string body;
  StringReceiver bodyReceiver;
  bodyReceiver.SetTarget(&body);
  const std::uint64_t limit = (request.mailboxVersions.size() + 1) * MaxAnswerBytesPerComputer;
  LimitedBody bounded(bodyReceiver, limit, [&] {
    if (IsLogCategoryEnabled(MakeRef("critical")))
      LogMessage("critical") << "Mailbox gather: the parent's answer for " << request.mailboxVersions.size()
                             << " computers is larger than " << limit << " bytes";
    throw MailboxAnswerTooLarge();
  });
  HTTP200ResponseReceiver receiver(bounded);
  EventInterruptor interruptor(stop);
  RetrievalDebug("Mailbox gather: sending request");
  const auto* begin = reinterpret_cast<const std::uint8_t*>(deflated.data());
  requester.ForwardWithConnectTimeout(MakeRef(ParentMailboxRequestURL(parentURL)), begin, begin + deflated.size(),
                                      receiver, {{"Content-Encoding", "deflate"}}, &interruptor);
  RetrievalDebug("Mailbox gather: received response");
  MailboxResponse response = ReadMailboxResponse(ByteRange(std::string_view(body)));
  RetrievalDebug("Mailbox gather: deserialized response");
  if (!response.files.empty()) {
    RetrievalDebug("Mailbox gather: requesting missing files");
    for (const auto& [fileID, info] : response.files) DownloadMailboxFile(info.sha1, parentURL, requester, stop, verify);
    RetrievalDebug("Mailbox gather: gathered all files");
  }
  if (!response.computers.empty()) {
    RetrievalDebug("Mailbox gather: requesting missing certificates");
    std::set<std::uint32_t> numbers;
    for (const ComputerMailbox& computer : response.computers) numbers.insert(computer.certificate);
    for (std::uint32_t number : numbers) DownloadMailboxCertificate(number, parentURL, requester, stop, verify);
    RetrievalDebug("Mailbox gather: gathered all certificates");
  }
  return response;
}

void MailboxState::DownloadMailboxFile(const OpenSSLHashValue& digest, const std::string& parentURL,
                                       HTTPRequester& requester, Event& stop, bool verify) {
  const std::string name = "Mailbox file " + digest.ToNarrowHexString();
  // Verified with the digest's own algorithm: a file announced with a
  // SHA-256 digest is checked against SHA-256, not refused for not matching
  // a SHA-1.
  const EVP_MD* algorithm = DigestForNID(digest.GetAlgorithm());
  const FileLocation location = MailboxFileLocation(mailboxDirectory_, digest);
  if (PlainFileAt(location)) {
    if (!verify || ComputeFileHash(location, algorithm) == digest) {
      RetrievalDebug(name + ": file is already on disk");
      return;
    }
    RetrievalDebug(name + ": file is corrupted");
  }
  RetrievalDebug(name + ": downloading file from parent");
  const FileLocation scratch = ScratchDirectory(mailboxDirectory_);
  ForceDirectoryExistenceUnchecked(scratch);
  TemporaryFile file(scratch);
  FileDataSink sink;
  sink.SetPath(file.Path(), 0);
  OpenSSLHashReceiver received(algorithm);
  DataTee2 both(sink, received);
  // The digest is only known at the end: without a bound a parent could
  // fill the disk with the body of a file named by the digest of two bytes.
  const std::uint32_t limitMB =
      ConfigurationNumber(2, "VLTRelay", "Mailbox", "FileSizeLimitMB", DefaultFileSizeLimitMB).Value();
  LimitedBody bounded(both, static_cast<std::uint64_t>(limitMB) << 20, [&] {
    if (IsLogCategoryEnabled(MakeRef("critical")))
      LogMessage("critical") << MakeRef(std::string_view(name)) << " download failed: larger than " << limitMB
                             << " MiB (_VLTRelay_Mailbox_FileSizeLimitMB)";
    throw MailboxFileTooLarge();
  });
  FetchFromParent(requester, ParentMailboxFileURL(parentURL, digest), bounded, stop);
  RetrievalDebug(name + ": download complete");
  const OpenSSLHashValue& got = received.GetHashValue();
  if (!(got == digest)) {
    if (IsLogCategoryEnabled(MakeRef("critical")))
      LogMessage("critical") << MakeRef(std::string_view(name)) << " download failed: sha1 of downloaded file ("
                             << MakeRef(std::string_view(got.ToNarrowHexString())) << ") does not match";
    // The temporary file goes with `file`; nothing reaches the final place.
    throw MailboxFileHashMismatch();
  }
  RetrievalDebug(name + ": sha1 verified");
  RetrievalDebug(name + ": moving file into cache");
  ForceDirectoryExistenceUnchecked(location.Parent());
  file.Commit(location);
  RetrievalDebug(name + ": gather successful");
}

void MailboxState::DownloadMailboxCertificate(std::uint32_t number, const std::string& parentURL,
                                              HTTPRequester& requester, Event& stop, bool verify) {
  const std::string name = "Mailbox certificate " + std::to_string(number);
  const FileLocation location = MailboxCertificateLocation(mailboxDirectory_, number);
  if (PlainFileAt(location)) {
    if (!verify || IsPEMCertificateFile(location)) {
      RetrievalDebug(name + ": file is already on disk");
      return;
    }
    RetrievalDebug(name + ": file is corrupted");
  }
  RetrievalDebug(name + ": downloading file from parent");
  std::string body;
  StringReceiver text;
  text.SetTarget(&body);
  // A certificate is small: a larger body is refused before it takes memory.
  LimitedBody collected(text, MaxCertificateBytes, [] { throw MailboxCertificateInvalid(); });
  FetchFromParent(requester, ParentMailboxCertificateURL(parentURL, number), collected, stop);
  RetrievalDebug(name + ": download complete");
  // The certificate is served to the computers below and used to rebuild
  // their signatures: only a body that is one certificate is kept.
  if (!IsOnePEMCertificate(body)) {
    if (IsLogCategoryEnabled(MakeRef("critical")))
      LogMessage("critical") << MakeRef(std::string_view(name)) << " download failed: not one PEM certificate";
    throw MailboxCertificateInvalid();
  }
  RetrievalDebug(name + ": moving file into cache");
  CommitMailboxItem(ScratchDirectory(mailboxDirectory_), location, body);
  RetrievalDebug(name + ": gather successful");
}

std::size_t MailboxState::RemoveUnfinishedDownloads() {
  const fs::path scratch(std::string(AsStringView(ScratchDirectory(mailboxDirectory_).ToText().Ref())));
  std::error_code error;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(scratch, error), end; !error && it != end; it.increment(error))
    entries.push_back(it->path());
  std::size_t removed = 0;
  for (const fs::path& entry : entries) {
    // remove_all takes a link itself, never what it points to.
    if (fs::remove_all(entry, error) != static_cast<std::uintmax_t>(-1) && !error) {
      ++removed;
    } else {
      RetrievalDebug("Mailbox cleanup: error deleting " + entry.string() + ": " + error.message());
    }
  }
  if (removed != 0) RetrievalDebug("Mailbox cleanup: removed " + std::to_string(removed) + " unfinished downloads");
  return removed;
}

void MailboxState::GarbageCollectMailboxes(Event& stop) {
  RetrievalDebug("Mailbox cleanup: beginning cleanup");
  try {
    const std::vector<std::uint64_t> unlisted = registrations_.FilterUnknown(database_.ListComputers());
    database_.DeleteComputers(unlisted);
    (void)RemoveUnreferencedFiles(stop, MailboxFilesDirectory(mailboxDirectory_), database_);
  } catch (...) {
    if (IsLogCategoryEnabled(MakeRef("debug")))
      LogMessage("debug") << "Mailbox cleanup: cleanup error: " << CurrentExceptionMessage().Ref();
  }
  RetrievalDebug("Mailbox cleanup: cleanup complete");
}

std::int32_t MailboxState::RemoveUnreferencedFiles(Event& stop, const FileLocation& folder, MailboxDatabase& database) {
  // Entries are examined without following links (lstat): a link planted in
  // the store is removed itself and never leads the walk, or a deletion,
  // outside the mailbox directory.
  const fs::path root(std::string(AsStringView(folder.ToText().Ref())));
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  std::int32_t kept = 0;
  for (const fs::path& path : entries) {
    if (stop.Wait(0)) break;
    const fs::file_status status = fs::symlink_status(path);
    const std::string shown = path.string();
    const std::string name = path.filename().string();
    if (status.type() == fs::file_type::not_found)
      throw fs::filesystem_error("entry vanished", path, std::make_error_code(std::errc::no_such_file_or_directory));
    bool remove = false;
    if (status.type() == fs::file_type::directory) {
      const std::int32_t inside = RemoveUnreferencedFiles(stop, FileLocation(MakeRef(std::string_view(shown))), database);
      if (inside == 0) remove = true;
      kept += inside;
    } else if (status.type() == fs::file_type::regular) {
      if (!IsDigestHexName(name)) {
        RetrievalDebug("Mailbox cleanup: error getting hash from " + shown + ": not a digest");
        remove = true;
        // The database keeps every digest as its hexadecimal text and looks
        // files up by that text, so a file named by a SHA-256 digest is
        // found as well.
      } else if (database.HasFile(HashValueFromHex(MakeRef(std::string_view(name)), 64))) {
        ++kept;
      } else {
        remove = true;
      }
    } else if (status.type() == fs::file_type::symlink) {
      remove = true;
    }
    if (!remove) continue;
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
      RetrievalDebug("Mailbox cleanup: error deleting " + shown + ": " + error.message());
    } else {
      RetrievalDebug("Mailbox cleanup: deleted " + name);
    }
  }
  return kept;
}

void MailboxState::RecoverFromCorruption(const std::vector<OpenSSLHashValue>& digests,
                                         const std::vector<std::uint32_t>& numbers) {
  std::set<std::uint64_t> computers;
  for (const OpenSSLHashValue& digest : digests) {
    if (std::optional<std::uint64_t> computer = database_.FindComputerWithFile(digest)) {
      computers.insert(*computer);
      continue;
    }
    const FileLocation location = MailboxFileLocation(mailboxDirectory_, digest);
    RetrievalDebug("File not referenced: " + std::string(AsStringView(location.ToText().Ref())) + ", removing it");
    try {
      DeleteFileWithRetry(location);
    } catch (...) {
      RetrievalDebug("Unable to delete file " + std::string(AsStringView(CurrentExceptionMessage().Ref())));
    }
  }
  for (std::uint32_t number : numbers) {
    if (std::optional<std::uint64_t> computer = database_.FindComputerWithCertificate(number)) {
      computers.insert(*computer);
      continue;
    }
    const FileLocation location = MailboxCertificateLocation(mailboxDirectory_, number);
    RetrievalDebug("Certificate not referenced: " + std::string(AsStringView(location.ToText().Ref())) +
                   ", removing it");
    try {
      DeleteFileWithRetry(location);
    } catch (...) {
      RetrievalDebug("Unable to delete certificate " + std::string(AsStringView(CurrentExceptionMessage().Ref())));
    }
  }
  if (computers.empty()) return;
  try {
    database_.DeleteComputers(std::vector<std::uint64_t>(computers.begin(), computers.end()));
    RecursiveLockGuard hold(lock_);
    queuedComputers_.insert(computers.begin(), computers.end());
    verifyExistingFiles_ = true;
    queueEvent_.Signal();
  } catch (...) {
    RetrievalDebug("Mailbox recover from corruption: recover error: " +
                   std::string(AsStringView(CurrentExceptionMessage().Ref())));
  }
}
