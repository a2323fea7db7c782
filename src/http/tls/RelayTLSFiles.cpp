#include "http/tls/RelayTLSFiles.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "crypto/setup/BIO.h"
#include "crypto/x509/Keys.h"
#include "crypto/x509/PrivateObjects.h"
#include "foundation/streams/ByteStreams.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileFeeding.h"
#include "platform/files/FileOperations.h"
#include "settings/TypedSettings.h"

namespace {

std::int64_t CleanupAge(const char* module) {
  const ConfigurationNumber hours(2, "VLTRelay", module, "CleanupHours", 72);
  constexpr std::int64_t Hour = 3600000000LL;
  const std::int64_t h = hours.Value();
  return h > std::numeric_limits<std::int64_t>::max() / Hour ? std::numeric_limits<std::int64_t>::max() : h * Hour;
}

class DescriptorCloser {
 public:
  explicit DescriptorCloser(int fd) : fd_(fd) {}
  ~DescriptorCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Creates or truncates the file with mode 0600 (also when it existed with a
// wider one), writes the bytes and flushes them to the disk.
void WriteSecretFile(const std::vector<std::uint8_t>& bytes, const FileLocation& location) {
  const LocalPathString path = location.ToPathString();
  const int fd = ::open(path.CStr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) FileIOError::FromErrno(location, errno);
  DescriptorCloser closer(fd);
  if (::fchmod(fd, 0600) != 0) FileIOError::FromErrno(location, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      FileIOError::FromErrno(location, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) FileIOError::FromErrno(location, errno);
  if (::close(closer.Release()) != 0) FileIOError::FromErrno(location, errno);
}

}  // namespace

std::int64_t UploadCleanupHours() { return CleanupAge("UploadManager"); }
std::int64_t TransientDirCleanupHours() { return CleanupAge("TransientDir"); }

EVPKeyPtr ReadPrivateKeyFile(const FileLocation& location) {
  std::vector<std::uint8_t> bytes;
  VectorAppender appender(&bytes);
  ReadFileInto(location, appender);
  BIOPtr stream = NewMemoryReadingBIO(ByteRange(bytes.data(), bytes.data() + bytes.size()));
  return ReadPrivateKey(stream.get(), ByteRange());
}

void WritePrivateKeyFile(EVP_PKEY* key, const FileLocation& location) {
  std::vector<std::uint8_t> bytes;
  {
    VectorAppender appender(&bytes);
    BIOPtr stream = NewDataWriterBIO(appender);
    WritePrivateKey(stream.get(), key, nullptr, ByteRange());
  }
  const FileLocation temporary = FileLocation::Child(location.Parent(), MakeRef("TempSecurePrivateKey"));
  WriteSecretFile(bytes, temporary);
  ForceMoveFile(temporary, location);
}

bool UsesCustomCertificateAuthority(X509* certificate) {
  if (certificate == nullptr) return false;
  const int index = X509_get_ext_by_NID(certificate, VLTUsedCustomCertificateAuthorityNID(), -1);
  if (index < 0) return false;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(certificate, index));
  const unsigned char* cursor = ASN1_STRING_get0_data(data);
  ASN1_INTEGER* value = d2i_ASN1_INTEGER(nullptr, &cursor, ASN1_STRING_length(data));
  if (value == nullptr) return false;
  std::int64_t number = 0;
  const bool read = ASN1_INTEGER_get_int64(&number, value) == 1;
  ASN1_INTEGER_free(value);
  return read && number >= 1 && number <= 4294967295LL;
}
