#include "forwarding/uploads/PostFilePlugIn.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "crypto/digests/FileDigests.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/pkcs7/PKCS7Envelope.h"
#include "formats/url/URLComponents.h"
#include "sites/archives/ArchiveExtraction.h"
#include "forwarding/reports/ReportArchives.h"
#include "forwarding/reports/ReportDecryptionKeys.h"
#include "forwarding/uploads/UploadManager.h"
#include "foundation/text/AsciiText.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/streams/SectionReaders.h"
#include "http/client/HTTPRequester.h"
#include "http/client/ParentRelayConfiguration.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseMaker.h"
#include "http/server/HTTPResponseWriter.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileReaders.h"
#include "platform/locations/TemporaryLocations.h"
#include "settings/SettingsSections.h"
#include "sites/archives/CompressedFiles.h"
#include "sites/filelists/FileListMessages.h"
#include "sites/filelists/SiteFileList.h"

namespace {

const UStringRef<UTF8> PlugInPaths[] = {MakeRef("PostFile"), MakeRef("cgi-bin/zodudiveve/PostFile.exe")};

std::string PostFileText(UStringRef<UTF8> text) { return std::string(AsStringView(text)); }

void Log(const char* category, const std::string& text) {
  if (IsLogCategoryEnabled(category)) LogMessage(category) << MakeRef(text);
}

// The "transient" request header: whether it is there, and its value.
bool TransientHeader(legacy::HTTPPlugInInterface& context, std::string* value = nullptr) {
  const std::optional<UStringRef<UTF8>> found = context.GetHeaders().FirstValue(MakeRef("transient"));
  if (!found) return false;
  if (value != nullptr) *value = PostFileText(*found);
  return true;
}

std::uint64_t FileSizeOrZero(const FileLocation& file) {
  struct stat st {};
  if (::lstat(file.ToPathString().CStr(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool AnythingAt(const FileLocation& file) {
  struct stat st {};
  return ::lstat(file.ToPathString().CStr(), &st) == 0;
}

void WriteAll(int fd, const std::uint8_t* bytes, std::size_t n, const FileLocation& file) {
  std::size_t written = 0;
  while (written < n) {
    const ssize_t w = ::write(fd, bytes + written, n - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      FileIOError::FromErrno(file, errno);
      throw FileIOError(file, errno);
    }
    written += static_cast<std::size_t>(w);
  }
}

// Reads exactly `count` bytes of the body into the descriptor; NoMoreData
// when the body ends first.
void CopyBodyToFile(DataReader& body, std::uint64_t count, int fd, const FileLocation& file, DataReceiver* also) {
  std::uint8_t buffer[65536];
  while (count > 0) {
    if (body.AtEnd()) throw NoMoreData();
    ByteCursor cursor(buffer, buffer + std::min<std::uint64_t>(sizeof buffer, count));
    body.Read(cursor);
    const std::size_t n = static_cast<std::size_t>(cursor.current - buffer);
    WriteAll(fd, buffer, n, file);
    if (also != nullptr && n != 0) also->ReceiveRange(buffer, buffer + n);
    count -= n;
  }
}

void SyncFile(const FileLocation& file) {
  const int fd = ::open(file.ToPathString().CStr(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) FileIOError::FromErrno(file, errno);
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) FileIOError::FromErrno(file, error);
}

const EVP_MD* DigestOf(const OpenSSLHashValue& value) { return DigestForNID(value.GetAlgorithm()); }

// The SHA-1 in hexadecimal: the declared one, or computed.
std::string SHA1Hex(const FileLocation& file, const OpenSSLHashValue& declared) {
  if (IsSHA1HashValue(declared)) return declared.ToNarrowHexString();
  return ComputeFileHash(file, GetSHA1Digest()).ToNarrowHexString();
}

// Who sends the upload: the verified client certificate when there is one,
// else the peer's address. A sender can only continue its own uploads.
std::string SenderOf(legacy::HTTPPlugInInterface& context) {
  if (context.IsClientCertificateVerified()) {
    if (X509* certificate = context.GetPeerCertificate()) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      const bool ok = X509_digest(certificate, EVP_sha256(), digest, &length) == 1;
      X509_free(certificate);
      if (ok) {
        std::string out = "cert:";
        static const char hex[] = "0123456789abcdef";
        for (unsigned int i = 0; i < length; ++i) {
          out.push_back(hex[digest[i] >> 4]);
          out.push_back(hex[digest[i] & 15]);
        }
        return out;
      }
    }
  }
  // The socket's own peer: a forwarded-for header is the sender's word only.
  return "peer:" + PostFileText(context.GetPeerAddress().ToText().Text());
}

// Marks the failure being handled as one the sender is told about.
[[noreturn]] void TranslateUploadFailure(const FileLocation& part, const PostFileOptionsManager& options) {
  try {
    throw;
  } catch (const GUIDNotInHashMap&) {
    ForceNonexistence(part);
    throw PostFileException(12, "GUID not found in hash map.  Upload may have been interrupted.");
  } catch (const HashMismatch&) {
    ForceNonexistence(part);
    throw PostFileException(12, "Hash mismatch.  File may have been corrupted.");
  } catch (const FileSizeMismatch&) {
    ForceNonexistence(part);
    throw PostFileException(12, "File size mismatch.  File may have been corrupted.");
  } catch (const UntrustedByteLimitExceeded&) {
    // The part file stays: once the limit is raised, resending the first
    // chunk finds it complete and unpacks it again.
    const std::string limit = std::to_string(options.GetCompressedFileMaxSize());
    Log("critical", "CompressedFileMaxSize limit of " + limit + " bytes reached decompressing file '" +
                        PostFileText(part.Text().Ref()) + "'");
    throw PostFileException(13, MakeRef("CompressedFileMaxSize limit of " + limit +
                                        " bytes reached. The file is stored but will be processed only after "
                                        "updating the limit and resending the first chunk."));
  }
}

constexpr std::uint8_t EncryptedMarker[8] = {'#', '#', 'S', 'E', '0', '0', '1', 0};

std::size_t PostFileReadUpTo(DataReader& reader, std::uint8_t* out, std::size_t n) {
  ByteCursor cursor(out, out + n);
  while (!cursor.IsFull() && reader.HasData()) reader.Read(cursor);
  return static_cast<std::size_t>(cursor.Used());
}

// A "##SC001" stream (FileStartingBytesNotRecognized otherwise) holding an
// entry archive, unpacked into the directory; expanding beyond `limit`
// bytes (0: no limit) raises UntrustedByteLimitExceeded.
void UnpackCompressedArchive(DataReader& source, const FileLocation& destination, std::uint64_t limit) {
  CompressedFileReader expanded(source);
  expanded.SetUntrustedByteLimit(limit);
  ExtractArchive(expanded, destination, limit);
}

// An index value for a log line: printable ASCII as it is, anything else
// as \xNN, so a hostile value cannot forge log lines.
std::string Printable(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text.substr(0, 200)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out.push_back(c);
    } else {
      out += {'\\', 'x', hex[byte >> 4], hex[byte & 15]};
    }
  }
  return out;
}

}  // namespace

// ---- PostFilePlugIn ----------------------------------------------------------

// What the requests for one upload share. A chunk that no other request is
// writing goes straight into the part file as it arrives, so each byte is
// written once. One request at a time writes past what the part file holds
// for everybody else (`committed`): the others take the part file as holding
// that much, and one that comes for the same place meanwhile receives its
// chunk into a file of its own (ReceivedChunk) instead of waiting.
struct PostFilePlugIn::Upload {
  // Taken to join a received chunk to the part file, to end a turn at
  // writing and to complete the upload: work on the relay's own disk, never
  // a wait on a sender, so a slow sender holds nobody up.
  std::mutex joinLock;
  // Guards `writer` and `committed`. Held for a moment: to look at them, to
  // change them, and by the writer around each of its writes, so that a
  // writer that had to give way writes nothing more.
  std::mutex markLock;
  // The request writing to the part file now, if any.
  const void* writer = nullptr;
  std::uint64_t committed = 0;
  // The size of the upload once a request completed it. The requests still
  // on their way for it are answered that it is complete, not with the
  // nothing its part file left when it moved on. Guarded by joinLock.
  std::optional<std::uint64_t> completed;

  // The size of the part file as the requests other than its writer see it;
  // with markLock held.
  std::uint64_t HeldLocked(const FileLocation& part) const {
    return writer != nullptr ? committed : FileSizeOrZero(part);
  }
  // Ends the turn of `who` at writing, unless another took it over.
  void EndTurn(const void* who) {
    std::lock_guard<std::mutex> hold(markLock);
    if (writer == who) writer = nullptr;
  }
};

namespace {

// Takes out what the writer of a chunk that began at `start` wrote: the
// part file goes back to its former size, or away when the chunk was its
// first.
void SetPartFileBack(const FileLocation& part, std::uint64_t start) {
  if (start == 0) {
    if (::unlink(part.ToPathString().CStr()) != 0 && errno != ENOENT) FileIOError::FromErrno(part, errno);
    return;
  }
  const int fd = ::open(part.ToPathString().CStr(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) FileIOError::FromErrno(part, errno);
  const int result = ::ftruncate(fd, static_cast<off_t>(start));
  const int error = errno;
  ::close(fd);
  if (result != 0) FileIOError::FromErrno(part, error);
}

}  // namespace

// A chunk of an upload, received into a file of its own beside the part
// file before it joins it, when another request is writing the same place
// of the part file. The body comes at the sender's pace while no lock is
// held: a sender that takes its time (a slow link, or a stranger that knows
// a file's digest) keeps nobody from sending the same upload. Only the join,
// a copy on the relay's own disk, takes turns with the other requests for
// the upload. The name is the part file's followed by "." and six
// characters; the start-up removes what a stopped relay left of such files
// (RemoveInterruptedChunks). The file is removed when the object goes,
// unless it became the part file.
class PostFilePlugIn::ReceivedChunk {
 public:
  ReceivedChunk(const FileLocation& temp, const FileLocation& part, std::uint64_t length, DataReader& body)
      : file_(CreateUniqueFile(temp, MakeRef(PostFileText(part.GetName().Text().Ref()) + "."))), length_(length) {
    try {
      const int fd = ::open(file_.ToPathString().CStr(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) FileIOError::FromErrno(file_, errno);
      try {
        // As a part file made by its first chunk would be.
        if (::fchmod(fd, 0640) != 0) FileIOError::FromErrno(file_, errno);
        CopyBodyToFile(body, length, fd, file_, nullptr);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
    } catch (...) {
      Remove();
      throw;
    }
  }
  ~ReceivedChunk() { Remove(); }
  ReceivedChunk(const ReceivedChunk&) = delete;
  ReceivedChunk& operator=(const ReceivedChunk&) = delete;

  // Appends the chunk to the part file when it holds exactly `start` bytes
  // (a first chunk becomes the part file); a copy that fails part-way sets
  // the part file back to its former size. Does nothing otherwise: another
  // request stored this chunk meanwhile. Only with the upload's join lock
  // held.
  void JoinIfContiguous(Upload& upload, const FileLocation& part, std::uint64_t start) {
    {
      std::lock_guard<std::mutex> hold(upload.markLock);
      if (upload.HeldLocked(part) != start) return;
      // Joins take turns under the join lock: a writer now is a request
      // receiving this very place straight into the part file. Its chunk
      // is not whole yet and this one is, so it gives way and what it wrote
      // goes.
      if (upload.writer != nullptr) SetPartFileBack(part, start);
      upload.writer = this;
      upload.committed = start;
    }
    // However the join ends, the part file holds what it holds for all.
    struct EndOfTurn {
      Upload& upload;
      const void* writer;
      ~EndOfTurn() { upload.EndTurn(writer); }
    } endOfTurn{upload, this};
    if (start == 0 && !AnythingAt(part)) {
      if (::rename(file_.ToPathString().CStr(), part.ToPathString().CStr()) != 0) FileIOError::FromErrno(part, errno);
      moved_ = true;
      return;
    }
    const int out = ::open(part.ToPathString().CStr(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) FileIOError::FromErrno(part, errno);
    try {
      struct stat st {};
      if (::fstat(out, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != start) {
        ::close(out);
        return;
      }
      UnixPlatform::FileReadingPath path(file_);
      FileReader chunk(path, 0);
      CopyBodyToFile(chunk, length_, out, part, nullptr);
    } catch (...) {
      if (::ftruncate(out, static_cast<off_t>(start)) != 0) {
        // The size stays wrong; the next chunk is answered from it and the
        // digest check at completion refuses what does not match.
      }
      ::close(out);
      throw;
    }
    ::close(out);
  }

 private:
  void Remove() noexcept {
    if (moved_) return;
    try {
      ForceNonexistence(file_);
    } catch (...) {
      // Left for the clean-up of old partial uploads.
    }
  }

  FileLocation file_;
  std::uint64_t length_;
  bool moved_ = false;
};


PostFilePlugIn::PostFilePlugIn(PostFileOptionsManager& options)
    : HTTPPlugIn(PlugInPaths, 2, true), options_(options) {}

std::shared_ptr<PostFilePlugIn::Upload> PostFilePlugIn::UploadFor(const std::string& key) {
  std::lock_guard<std::mutex> hold(uploadsMutex_);
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    it = it->second.expired() ? uploads_.erase(it) : std::next(it);
  }
  std::shared_ptr<Upload> upload = uploads_[key].lock();
  if (!upload) {
    upload = std::make_shared<Upload>();
    uploads_[key] = upload;
  }
  return upload;
}

void PostFilePlugIn::ReceiveIntoPartFile(Upload& upload, const FileLocation& part, const UploadRequestValues& values,
                                         DataReader& body, const void* writer,
                                         std::unique_lock<std::mutex>& joinLock) {
  const std::uint64_t start = values.start;
  int fd = -1;
  try {
    // A first chunk makes the part file; a later one finds it as the chunks
    // before left it.
    fd = ::open(part.ToPathString().CStr(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (start == 0 ? O_CREAT : 0),
                0640);
    if (fd < 0 && errno != ENOENT) FileIOError::FromErrno(part, errno);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) != 0) FileIOError::FromErrno(part, errno);
    if (fd < 0 || static_cast<std::uint64_t>(st.st_size) != start) {
      // Gone or changed since it was looked at: the clean-up of old partial
      // uploads took it, or a request that joined a whole chunk here took
      // this one's turn before it began. Nothing is read, and the answer
      // says what the relay holds.
      if (fd >= 0) ::close(fd);
      fd = -1;
      upload.EndTurn(writer);
      joinLock.lock();
      return;
    }
    std::uint8_t buffer[65536];
    bool writing = true;
    for (std::uint64_t left = values.endExclusive - start; left > 0;) {
      if (body.AtEnd()) throw NoMoreData();
      ByteCursor cursor(buffer, buffer + std::min<std::uint64_t>(sizeof buffer, left));
      body.Read(cursor);
      const std::size_t n = static_cast<std::size_t>(cursor.current - buffer);
      if (writing) {
        std::lock_guard<std::mutex> hold(upload.markLock);
        // Another request joined a whole chunk for this place and took out
        // what this one wrote: the rest of this one is read and dropped.
        writing = upload.writer == writer;
        if (writing) WriteAll(fd, buffer, n, part);
      }
      left -= n;
    }
    ::close(fd);
    fd = -1;
    // The turn ends under the join lock: no other request completes the
    // upload between this chunk's last byte and this request's answer.
    joinLock.lock();
    upload.EndTurn(writer);
  } catch (...) {
    {
      std::lock_guard<std::mutex> hold(upload.markLock);
      if (upload.writer == writer) {
        // Only a part file this request opened is set back: whatever else
        // stands at its name (it failed to open) is not the upload's.
        try {
          if (fd >= 0) SetPartFileBack(part, start);
        } catch (...) {
          // The size stays wrong; the next chunk is answered from it and the
          // digest check at completion refuses what does not match.
        }
        upload.writer = nullptr;
      }
    }
    if (fd >= 0) ::close(fd);
    throw;
  }
}

void PostFilePlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& contextOwner) {
  legacy::HTTPPlugInInterface& context = *contextOwner;
  context.SetTimeout(options_.GetTimeout());
  try {
    ProcessUpload(context);
  } catch (const PostFileException& e) {
    const std::string text = PostFileText(e.Message());
    Log("debug", " PostFile error: " + text);
    context.LogError(MakeRef("PostFile: "), MakeRef("\r\nError: " + text + "\r\n"));
    HTTPResponse answer;
    answer.status = 200;
    answer.SetBody(e.Message());
    if (TransientHeader(context))
      answer.headers.Add(MakeRef("transient-result"), MakeRef(std::to_string(e.Code()) + ":relay"));
    HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(), answer);
    try {
      CopyData(context, IgnoreDataReceiver::Instance());
    } catch (...) {
    }
  } catch (...) {
    throw PostFileException(14, CurrentExceptionMessage().Ref());
  }
}

void PostFilePlugIn::SendUploadResult(legacy::HTTPPlugInInterface& context, std::uint64_t size,
                                      bool transientResult) {
  const std::uint64_t perFile = options_.GetThrottleBytesPerSecond() / (counter_.UnderscoreFileCount() + 1);
  const std::string r = std::to_string(size) + "," + std::to_string(perFile) + "," +
                        std::to_string(options_.GetChunkSize());
  HTTPResponse answer = MakeNoCacheTextResponse(200, MakeRef("Success: " + r + "\r\n"));
  answer.headers.Add(MakeRef("x-vlt-upload-result"), MakeRef("Success=" + r));
  if (transientResult) answer.headers.Add(MakeRef("transient-result"), MakeRef("0:relay"));
  HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(), answer);
}

void PostFilePlugIn::CheckFreeDiskSpace(std::uint64_t incoming) {
  if (!options_.IsCheckOnFreeDiskSpaceEnabled()) return;
  const std::uint64_t megabytes = options_.GetMinFreeDiskSpaceMB();
  const std::uint64_t minimum = megabytes > (UINT64_MAX >> 20) ? UINT64_MAX : megabytes << 20;
  const std::int64_t free = GetFreeSpace(options_.GetBufferDirectory());
  if (free == -1) return;
  // The chunk about to be stored counts: the minimum must still be free
  // once it is written.
  if (minimum > static_cast<std::uint64_t>(free) || incoming > static_cast<std::uint64_t>(free) - minimum) {
    const std::string message = "Insufficient disk space. Current disk space: " + std::to_string(free) +
                                " bytes. Minimum disk space required: " + std::to_string(minimum) + " bytes.";
    Log("critical", message);
    throw PostFileException(9, MakeRef(message));
  }
}

void PostFilePlugIn::ProcessUpload(legacy::HTTPPlugInInterface& context) {
  const bool transient = TransientHeader(context);
  if (context.GetMethod() != HTTPMethod::Post) throw PostFileException(7, "this script only accepts POST operations");
  const URLInfo& url = context.GetURL();
  if (!url.HasQuery()) throw PostFileException(8, "no query parameters specified -- no hash value specified");
  CheckFreeDiskSpace(0);
  const UploadRequestValues values = ParseUploadQuery(url.Query());
  if (values.name.IsEmpty()) {
    StoreBuffered(context, values, transient);
    return;
  }
  if (!values.tag.IsEmpty() && values.protocolVersion == 0) return;
  StoreConsole(context, values);
}

void PostFilePlugIn::RefuseWhenOverLimits(const FileLocation& buffer, const FileLocation& temp, bool transient) {
  bool over = false;
  if (!IsIngest()) {
    over = counter_.RefreshAndTest(buffer, temp, options_.GetBufferDirectoryMaxCount(),
                                   options_.GetBufferDirectoryMaxSize());
  } else if (transient) {
    over = counter_.IsSecondaryOverLimit(options_.GetTransientDirectoryMaxCount(),
                                         options_.GetTransientDirectoryMaxSize());
  } else {
    over = counter_.IsOverLimit(options_.GetBufferDirectoryMaxCount(), options_.GetBufferDirectoryMaxSize());
    counter_.RefreshUnderscoreCount(buffer, temp);
  }
  if (!over) return;
  if (transient) {
    Log("critical", "Overloaded transient directory reached, maxsize=" +
                        std::to_string(options_.GetTransientDirectoryMaxSize()) +
                        " bytes, maxcount=" + std::to_string(options_.GetTransientDirectoryMaxCount()));
    throw PostFileException(11, "Overloaded transient directory. Try again later.");
  }
  Log("critical", "Overloaded buffer directory reached, maxsize=" + std::to_string(options_.GetBufferDirectoryMaxSize()) +
                      " bytes, maxcount=" + std::to_string(options_.GetBufferDirectoryMaxCount()));
  throw PostFileException(11, "Overloaded buffer directory. Try again later.");
}

void PostFilePlugIn::StoreBuffered(legacy::HTTPPlugInInterface& context, const UploadRequestValues& values,
                                   bool transient) {
  CheckUploadParameters(values);
  CheckFreeDiskSpace(values.endExclusive - values.start);
  const FileLocation buffer = options_.GetBufferDirectory();
  const FileLocation temp = FileLocation::Child(buffer, MakeRef("Temp"));
  EnsureUploadDirectory(temp);
  const FileLocation sha1 = options_.GetBufferUploadDirectory();
  // The digest's hexadecimal digits: never a separator or a dot.
  const FileLocation part = FileLocation::SafeChild(temp, MakeRef("_" + values.declaredDigest.ToNarrowHexString()));
  if (!AnythingAt(part)) RefuseWhenOverLimits(buffer, temp, transient);
  std::pair<std::uint64_t, bool> held;
  const std::shared_ptr<Upload> upload = UploadFor(PostFileText(part.Text().Ref()));
  // Taken once the chunk is in, and held while a failure is dealt with.
  std::unique_lock<std::mutex> hold(upload->joinLock, std::defer_lock);
  try {
    // A chunk that does not start where the part file ends is not read at
    // all. One that does is written straight into the part file, unless
    // another request is writing there: then it is received beside it
    // without waiting for that one (ReceivedChunk).
    char self = 0;  // this request, as the upload's writer
    bool contiguous = false;
    bool writes = false;
    {
      std::lock_guard<std::mutex> mark(upload->markLock);
      contiguous = upload->HeldLocked(part) == values.start;
      if (contiguous && upload->writer == nullptr) {
        upload->writer = &self;
        upload->committed = values.start;
        writes = true;
      }
    }
    std::optional<ReceivedChunk> chunk;
    if (writes) {
      ReceiveIntoPartFile(*upload, part, values, context, &self, hold);
    } else {
      if (contiguous) chunk.emplace(temp, part, values.endExclusive - values.start, context);
      hold.lock();
    }
    held = StoreBufferedChunk(part, temp, sha1, values, *upload, chunk ? &*chunk : nullptr);
  } catch (const ClientReportNotValidlySigned& e) {
    Log("critical", PostFileText(e.Message()));
    ForceNonexistence(part);
    held = {values.total, true};
  } catch (const RelayFailedCheckSignature&) {
    Log("critical", "Unable to check client signature");
    ForceNonexistence(part);
    held = {values.total, true};
  } catch (...) {
    TranslateUploadFailure(part, options_);
  }
  if (hold.owns_lock()) hold.unlock();
  SendUploadResult(context, held.first, transient && held.second);
}

std::pair<std::uint64_t, bool> PostFilePlugIn::StoreBufferedChunk(const FileLocation& part, const FileLocation& temp,
                                                                  const FileLocation& sha1Directory,
                                                                  const UploadRequestValues& values,
                                                                  Upload& upload, ReceivedChunk* chunk) {
  if (chunk != nullptr) chunk->JoinIfContiguous(upload, part, values.start);
  std::uint64_t size = 0;
  {
    // While another request writes a chunk, the part file holds what it
    // held before that chunk: never complete then.
    std::lock_guard<std::mutex> mark(upload.markLock);
    size = upload.HeldLocked(part);
  }
  if (size < values.total) {
    if (upload.completed && !AnythingAt(part)) return {*upload.completed, true};
    return {size, false};
  }
  // More than declared: chunks of one digest declared different totals.
  if (size > values.total) throw FileSizeMismatch();
  if (!(ComputeFileHash(part, DigestOf(values.declaredDigest)) == values.declaredDigest)) throw HashMismatch();
  if (UploadManager::HasInstance() && !IsIngest()) {
    const FileLocation destination = FileLocation::SafeChild(sha1Directory, MakeRef(SHA1Hex(part, values.declaredDigest)));
    // The content reaches the disk before the name does: after a crash the
    // upload manager never finds a complete name over missing bytes.
    SyncFile(part);
    ForceMoveFile(part, destination);
  } else {
    ProcessIngestedUpload(part, temp);
  }
  upload.completed = size;
  return {size, true};
}

void PostFilePlugIn::StoreConsole(legacy::HTTPPlugInInterface& context, const UploadRequestValues& values) {
  if (!options_.AreConsoleUploadsAllowed()) throw NonDumpableExceptionPL(MakeRef("Invalid operation"));
  CheckConsoleUploadName(values.name.Ref());
  CheckUploadParameters(values);
  CheckFreeDiskSpace(values.endExclusive - values.start);
  const FileLocation uploads = options_.GetConsoleUploadDirectory();
  const FileLocation temp = FileLocation::Child(options_.GetServerRootPath(), MakeRef("Temp"));
  EnsureUploadDirectory(temp);
  const FileLocation part = FileLocation::SafeChild(temp, MakeRef("_" + values.declaredDigest.ToNarrowHexString()));
  const std::string sender = SenderOf(context);
  std::uint64_t size = 0;
  try {
    size = WriteConsoleChunk(part, sender, values, context);
    if (size >= values.total) size = FinishConsoleUpload(part, uploads, sender, values);
  } catch (...) {
    TranslateUploadFailure(part, options_);
  }
  SendUploadResult(context, size, false);
}

std::uint64_t PostFilePlugIn::WriteConsoleChunk(const FileLocation& part, const std::string& sender,
                                                const UploadRequestValues& values, DataReader& body) {
  const std::uint64_t current = FileSizeOrZero(part);
  if (current != values.start) {
    try {
      CopyData(body, IgnoreDataReceiver::Instance());
    } catch (...) {
    }
    return current;
  }
  const std::string key = values.declaredDigest.ToNarrowHexString();
  std::unique_ptr<LockedHashSet> digest;
  try {
    if (values.start == 0) {
      digest = digests_.Create(sender, key, values.declaredDigest.GetAlgorithm());
      digest->Begin();
    } else {
      digest = digests_.Open(sender, key);
    }
  } catch (const GUIDNotInHashMap&) {
    ForceNonexistence(part);
    return 0;
  }
  const int fd = ::open(part.ToPathString().CStr(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) FileIOError::FromErrno(part, errno);
  try {
    CopyBodyToFile(body, values.endExclusive - values.start, fd, part, digest.get());
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return FileSizeOrZero(part);
}

std::uint64_t PostFilePlugIn::FinishConsoleUpload(const FileLocation& part, const FileLocation& uploads,
                                                  const std::string& sender, const UploadRequestValues& values) {
  {
    std::unique_ptr<LockedHashSet> digest = digests_.Open(sender, values.declaredDigest.ToNarrowHexString());
    digest->End();
    if (!(digest->HashValue() == values.declaredDigest)) throw HashMismatch();
  }
  const std::uint64_t size = FileSizeOrZero(part);
  if (size != values.total) throw FileSizeMismatch();
  const FileLocation folder = FileLocation::SafeChild(uploads, MakeRef(SHA1Hex(part, values.declaredDigest)));
  EnsureUploadDirectory(folder);
  const FileLocation destination = FileLocation::SafeChild(folder, values.name.Ref());
  if (!AnythingAt(part)) throw FileItemError(part, ENOENT);
  SyncFile(part);
  ForceMoveFile(part, destination);
  return size;
}

// ---- RelayPostFilePlugIn -------------------------------------------------------

RelayPostFilePlugIn::RelayPostFilePlugIn(PostFileOptionsManager& options, HTTPRequester& parentRequester)
    : PostFilePlugIn(options), requester_(parentRequester) {
  ReadClientSettingBool(MakeRef("_VLTRelay_PostFile_PassThrough"), passThrough_, false);
  ReadClientSettingBool(MakeRef("_VLTRelay_PostFile_Ingest"), ingest_, false);
  Log("debug", std::string("PassThrough ") + (passThrough_ ? "enabled" : "disabled"));
  Log("debug", std::string("Ingest ") + (ingest_ ? "enabled" : "disabled"));
}

void RelayPostFilePlugIn::ProcessUpload(legacy::HTTPPlugInInterface& context) {
  if (passThrough_ || ingest_) {
    ForwardUpload(context);
  } else {
    PostFilePlugIn::ProcessUpload(context);
  }
}

void RelayPostFilePlugIn::ProcessIngestedUpload(const FileLocation& part, const FileLocation& temp) {
  // Deleted with everything in it whatever the outcome.
  TemporaryDirectoryLocation scratch(temp);
  const std::uint64_t limit = options_.GetCompressedFileMaxSize();
  {
    UnixPlatform::FileReadingPath path(part);
    FileReader file(path, 0);
    PushBackDataReader input(file);
    std::uint8_t head[8];
    const std::size_t got = PostFileReadUpTo(input, head, sizeof head);
    input.PushBack(head, head + got);
    if (got == sizeof head && std::memcmp(head, EncryptedMarker, sizeof head) == 0) {
      // The keys are read afresh: keys added since the last upload count.
      DecryptionKeyList keys;
      LoadDecryptionKeys(keys, GetEncryptionKeysDirectory());
      if (keys.empty()) {
        Log("debug", "Received an encrypted file that cannot be decrypted");
        ForceNonexistence(part);
        return;
      }
      try {
        PKCS7Decryptor decryptor;
        OpenEncryptedArchive(decryptor, keys, input);
        UnpackCompressedArchive(decryptor, scratch.Location(), limit);
      } catch (const FormatError&) {
        Log("debug", "Received an encrypted file that cannot be decrypted: FormatError");
        return;
      } catch (const NoMatchingRecipient&) {
        Log("debug", "Received an encrypted file that cannot be decrypted: NoMatchingRecipient");
        return;
      } catch (...) {
        Log("debug", "Received an encrypted file that cannot be decrypted: " + PostFileText(CurrentExceptionMessage().Ref()));
        return;
      }
    } else {
      UnpackCompressedArchive(input, scratch.Location(), limit);
    }
  }

  const FileLocation index = FileLocation::Child(scratch.Location(), MakeRef("Index.txt"));
  // The parent checks the index's signature, so it is read unchecked here.
  STDFileList list(true);
  ReadFileListFile(index, list, nullptr);

  // Nothing is delivered without the parent's word on the signature; with
  // no parent known the upload stays as it is for a later attempt.
  CopiedUString<UTF8> host;
  if (!UploadManager::CurrentParentHost(host) || host.IsEmpty())
    throw IngestedUploadRefused(
        MakeRef("Ingested upload kept: no parent relay is configured to check the signature of its index"));
  try {
    URLComponents url(host.Ref());
    url.SetPath(MakeRef("/check-signature")).ClearQuery().ClearFragment();
    requester_.PostFile(url.Compose().Ref(), index, HTTPRequestHeaders(), DefaultRequestOptions());
  } catch (const UnexpectedHTTPResponse& e) {
    if (e.StatusCode() == 401) throw ClientReportNotValidlySigned(e.ReasonPhrase());
    // A parent that is there but cannot check now (5xx) is asked again when
    // the sender retries: dropping the upload would lose it for a passing
    // fault while telling the sender it was taken.
    if (e.StatusCode() >= 500) throw SignatureCheckUnavailable(MakeRef(SignatureCheckUnavailableText));
    throw RelayFailedCheckSignature();
  } catch (...) {
    // No answer at all (unreachable, cut, timed out): likewise kept.
    throw SignatureCheckUnavailable(MakeRef(SignatureCheckUnavailableText));
  }

  if (list.ArchiveSource() != 2) return;
  MoveToTransientDirectory(scratch.Location(), list.AppDir(), list.UniqueID());
  ForceNonexistence(part);
}

void RelayPostFilePlugIn::MoveToTransientDirectory(const FileLocation& unpacked, const std::string& appdir,
                                                   std::uint32_t uniqueID) {
  // One plain name: never "..", ".", a separator, a NUL byte or nothing.
  if (!FileLocation::IsSafeFileName(MakeRef(appdir)))
    throw IngestedUploadRefused(
        MakeRef("Ingested upload refused: its index names the unusable appdir \"" + Printable(appdir) + "\""));
  const FileLocation destination = FileLocation::SafeChild(options_.GetTransientDirectory(), MakeRef(appdir));
  // A link or a file planted at the sub-directory's place is refused, never followed.
  EnsureUploadDirectory(destination);
  for (UnixPlatform::FileLoop loop(unpacked); loop.HasEntry(); loop.Next()) {
    const FileStats& entry = loop.GetCurrent();
    if (entry.RawKind() != FileStats::kEntry || !entry.IsRegularFile()) continue;
    const std::string name = PostFileText(entry.Location().GetName().Text().Ref());
    if (name == "Index.txt") continue;
    const std::string finalName = std::to_string(uniqueID) + "-" + name;
    const FileLocation staged = FileLocation::SafeChild(destination, MakeRef(finalName + ".tmp"));
    const FileLocation target = FileLocation::SafeChild(destination, MakeRef(finalName));
    ForceMoveFile(entry.Location(), staged);
    // Whole on disk before it takes the name the other programs look for.
    SyncFile(staged);
    ForceMoveFile(staged, target);
  }
}

std::string PassThroughURL(const std::string& parentHost, const std::string& path, const std::string& query) {
  // Composed as every parent URL is: a parent host with a trailing "/" gives
  // no "//" path, and the path never moves into the host.
  std::string url = PostFileText(ComposeParentURL(MakeRef(parentHost), MakeRef(path)).Ref());
  if (!query.empty()) url += "?" + query;
  return url;
}

void RelayPostFilePlugIn::ForwardUpload(legacy::HTTPPlugInInterface& context) {
  std::string transient;
  if (TransientHeader(context, &transient) && !transient.empty() && ingest_) {
    PostFilePlugIn::ProcessUpload(context);
    return;
  }
  CopiedUString<UTF8> host;
  if (!UploadManager::CurrentParentHost(host) || host.IsEmpty())
    throw ExceptionPL(MakeRef("No parent host to forward the upload to"));
  const URLInfo& url = context.GetURL();
  const std::string target = PassThroughURL(PostFileText(host.Ref()), url.HasPath() ? PostFileText(url.Path()) : std::string(),
                                            url.HasQuery() ? PostFileText(url.Query()) : std::string());
  HTTPRequestHeaders headers;
  if (!transient.empty()) headers.emplace_back("transient", transient);
  const std::optional<UStringRef<UTF8>> lengthHeader = context.GetHeaders().FirstValue(MakeRef("Content-Length"));
  const std::uint64_t length = lengthHeader ? NumeralToUInt64OrDefault(*lengthHeader, 0) : 0;
  SectionReader body(context, length);
  HTTPResponse answer;
  HTTPResponseMaker maker;
  maker.SetTargetDefaultReceiver(answer);
  requester_.Request(HTTPMethod::Post, MakeRef(target), maker, body, length, headers, &context, false, false,
                     DefaultRequestOptions());
  // The parent's framing does not describe the body as it is written here.
  HTTPResponse relayed;
  relayed.status = answer.status;
  relayed.body = answer.body;
  for (const auto& [name, values] : answer.headers) {
    if (Ascii::EqualIgnoringCase(name.Ref(), MakeRef("Content-Length")) ||
        Ascii::EqualIgnoringCase(name.Ref(), MakeRef("Transfer-Encoding")) ||
        Ascii::EqualIgnoringCase(name.Ref(), MakeRef("Connection")) ||
        Ascii::EqualIgnoringCase(name.Ref(), MakeRef("Keep-Alive")))
      continue;
    for (const auto& value : values) relayed.headers.Add(name.Ref(), value.Ref());
  }
  HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(), relayed);
}
