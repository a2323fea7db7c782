#include "crypto/x509/PEMText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <exception>
#include <optional>
#include <string_view>

#include "crypto/setup/BIO.h"
#include "crypto/setup/CryptoSetup.h"
#include "crypto/x509/CertificateStacks.h"
#include "crypto/x509/Certificates.h"
#include "crypto/x509/Keys.h"
#include "foundation/text/LocaleText.h"

namespace {

std::string KeyFilePath(const FileLocation& location) {
  const LocalPathString path = location.ToPathString();
  return std::string(path.CStr(), path.Length());
}

ByteRange PasswordBytes(UStringRef<UTF8> password) { return ByteRange(AsStringView(password)); }

template <class Write>
std::string PEMWriteToText(Write write) {
  std::string text;
  StringReceiver receiver(&text);
  BIOPtr stream = NewDataWriterBIO(receiver);
  write(stream.get());
  return text;
}

std::string CertificateRangeText(stack_st_X509* certificates, int first, int last, bool printed) {
  CheckOpenSSLInitialized();
  const int count = sk_X509_num(certificates);
  if (first < 0) first = 0;
  if (last < 0 || last > count) last = count;
  return PEMWriteToText([&](BIO* stream) {
    for (int i = first; i < last; ++i) {
      if (printed) {
        WriteX509Text(stream, sk_X509_value(certificates, i));
      } else {
        PEMWriteX509(stream, sk_X509_value(certificates, i));
      }
      WriteBIO(stream, ByteRange(std::string_view("\n")));
    }
  });
}

EVPKeyPtr ReadKeyFile(const FileLocation& file, UStringRef<UTF8> password) {
  BIOPtr stream = OpenFileBIOForReading(file);
  return ReadPrivateKey(stream.get(), PasswordBytes(password));
}

// Writes the encrypted key to an open descriptor (taken over) and puts it on
// the disk before the descriptor is closed.
void WriteEncryptedKeyTo(int fd, EVP_PKEY* key, UStringRef<UTF8> password) {
  BIOPtr stream(BIO_new_fd(fd, BIO_CLOSE));
  if (!stream) {
    ::close(fd);
    throw BIO_write_filenameFailed();
  }
  WritePrivateKey(stream.get(), key, EVP_aes_256_cbc(), PasswordBytes(password));
  FlushBIO(stream.get());
  if (::fsync(fd) != 0) throw WritePrivateKeyFailed();
}

}  // namespace

std::string CertificateToPEMText(X509* certificate) {
  CheckOpenSSLInitialized();
  return PEMWriteToText([&](BIO* stream) { PEMWriteX509(stream, certificate); });
}

std::string CertificateToPrintedPEMText(X509* certificate) {
  CheckOpenSSLInitialized();
  return PEMWriteToText([&](BIO* stream) { WriteX509Text(stream, certificate); });
}

std::string CertificatesToPEMText(stack_st_X509* certificates, int first, int last) {
  return CertificateRangeText(certificates, first, last, false);
}

std::string CertificatesToPrintedPEMText(stack_st_X509* certificates, int first, int last) {
  return CertificateRangeText(certificates, first, last, true);
}

X509Ptr CertificateFromPEMText(const std::string& text) { return ReadPEMCertificateString(text); }

X509StackPtr CertificatesFromPEMText(const std::string& text) {
  CheckOpenSSLInitialized();
  BIOPtr stream = NewMemoryReadingBIO(ByteRange(std::string_view(text)));
  return ReadX509StackPEM(stream.get());
}

std::string PrivateKeyToPEMText(EVP_PKEY* key) {
  return PEMWriteToText([&](BIO* stream) { WritePrivateKey(stream, key, nullptr, ByteRange()); });
}

EVPKeyPtr PrivateKeyFromPEMText(const std::string& text, UStringRef<UTF8> password) {
  BIOPtr stream = NewMemoryReadingBIO(ByteRange(std::string_view(text)));
  return ReadPrivateKey(stream.get(), PasswordBytes(password));
}

std::string PublicKeyToPEMText(EVP_PKEY* key) {
  CheckOpenSSLInitialized();
  return PEMWriteToText([&](BIO* stream) { PEMWritePublicKey(stream, key); });
}

EVPKeyPtr PublicKeyFromPEMText(const std::string& text) {
  CheckOpenSSLInitialized();
  BIOPtr stream = NewMemoryReadingBIO(ByteRange(std::string_view(text)));
  return PEMReadPublicKey(stream.get());
}

void WriteEncryptedPrivateKeyFile(EVP_PKEY* key, const FileLocation& file, UStringRef<UTF8> password) {
  CheckOpenSSLInitialized();
  // Never readable by others, not even for the moment before a chmod.
  const int fd = ::open(KeyFilePath(file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw BIO_write_filenameFailed();
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    throw BIO_write_filenameFailed();
  }
  WriteEncryptedKeyTo(fd, key, password);
}

EVPKeyPtr ReadEncryptedPrivateKeyFile(const FileLocation& file, UStringRef<UTF8> password) {
  CheckOpenSSLInitialized();
  try {
    return ReadKeyFile(file, password);
  } catch (const OpenSSLError&) {
    // The first failure is the one to report when the password has no
    // other form in the locale's character set.
    const std::exception_ptr first = std::current_exception();
    std::optional<CopiedUString<Local8Bit>> local;
    try {
      local.emplace(UTF8ToLocal8Bit(password));
    } catch (const std::exception&) {
      std::rethrow_exception(first);
    }
    if (AsStringView(local->Ref()) == AsStringView(password)) std::rethrow_exception(first);
    return ReadKeyFile(file, MakeRef<UTF8>(AsStringView(local->Ref())));
  }
}

bool PrivateKeyFilePasswordMatches(const FileLocation& file, UStringRef<UTF8> password, bool passFailures) {
  if (passFailures) return ReadEncryptedPrivateKeyFile(file, password) != nullptr;
  try {
    return ReadEncryptedPrivateKeyFile(file, password) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

void ChangePrivateKeyFilePassword(const FileLocation& file, UStringRef<UTF8> oldPassword,
                                  UStringRef<UTF8> newPassword) {
  EVPKeyPtr key = ReadEncryptedPrivateKeyFile(file, oldPassword);
  const std::string path = KeyFilePath(file);
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) throw BIO_write_filenameFailed();
  try {
    WriteEncryptedKeyTo(fd, key.get(), newPassword);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw BIO_write_filenameFailed();
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

std::string X509NameToText(const X509_NAME* name) {
  // RFC 2253 escaping, but multi-byte characters kept as UTF-8 rather than
  // escaped byte by byte; ", " between components, " + " inside one.
  const unsigned long flags = (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_ESC_QUOTE |
                              XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN;
  BIOPtr memory = NewMemoryBIO();
  if (X509_NAME_print_ex(memory.get(), name, 0, flags) < 0) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(memory.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}
