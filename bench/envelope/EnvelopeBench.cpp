// Streams a file through the PKCS#7 envelope in fixed 64 KiB pieces:
//
//   bench_envelope encrypt CERT.pem IN OUT
//   bench_envelope decrypt CERT.pem KEY.pem IN OUT
//
// Prints "<mode> <seconds> <peak RSS KiB>"; the figures cover the whole
// process, so a peak that grows with the file would show here.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/x509/CertificateStacks.h"
#include "crypto/setup/CryptoSetup.h"
#include "crypto/pkcs7/PKCS7Envelope.h"

namespace {

constexpr std::size_t kPiece = 64 * 1024;

struct FileCloser {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File Open(const char* path, const char* mode) {
  File f(std::fopen(path, mode));
  if (!f) {
    std::perror(path);
    std::exit(2);
  }
  return f;
}

class FileReceiver : public DataReceiver {
 public:
  explicit FileReceiver(FILE* f) : f_(f) {}
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    if (std::fwrite(begin, 1, static_cast<std::size_t>(end - begin), f_) != static_cast<std::size_t>(end - begin)) {
      throw std::runtime_error("write failed");
    }
  }

 private:
  FILE* f_;
};

class FileReader : public DataReader {
 public:
  explicit FileReader(FILE* f) : f_(f) {}
  bool AtEnd() override {
    const int c = std::fgetc(f_);
    if (c == EOF) return true;
    std::ungetc(c, f_);
    return false;
  }
  void Read(ByteCursor& cursor) override {
    cursor.current += std::fread(cursor.current, 1, static_cast<std::size_t>(cursor.Remaining()), f_);
  }

 private:
  FILE* f_;
};

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_envelope encrypt CERT IN OUT | decrypt CERT KEY IN OUT\n");
    return 2;
  }
  ::setenv("VLT_LIBPATH", "/nonexistent/vlt-bench-module-directory", 1);
  SetFIPSMode(FIPSMode::Off, false);
  const std::string mode = argv[1];
  File certFile = Open(argv[2], "r");
  X509Ptr certificate(PEM_read_X509(certFile.get(), nullptr, nullptr, nullptr));
  std::vector<std::uint8_t> buffer(kPiece);
  const auto start = std::chrono::steady_clock::now();
  if (mode == "encrypt") {
    X509StackPtr recipients = NewX509Stack();
    X509Stack::Push(recipients.get(), certificate.get());
    File in = Open(argv[3], "rb"), out = Open(argv[4], "wb");
    FileReceiver sink(out.get());
    PKCS7Encryptor encryptor(sink, recipients.get(), EVP_aes_256_cbc());
    encryptor.Begin();
    for (;;) {
      const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
      if (n == 0) break;
      encryptor.ReceiveRange(buffer.data(), buffer.data() + n);
    }
    encryptor.End();
  } else {
    File keyFile = Open(argv[3], "r");
    EVPKeyPtr key(PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    File in = Open(argv[4], "rb"), out = Open(argv[5], "wb");
    FileReader source(in.get());
    PKCS7Decryptor decryptor;
    decryptor.Open({{certificate.get(), key.get()}}, source);
    while (!decryptor.AtEnd()) {
      ByteCursor cursor(buffer.data(), buffer.data() + buffer.size());
      decryptor.Read(cursor);
      std::fwrite(buffer.data(), 1, cursor.Used(), out.get());
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %.3f %ld\n", mode.c_str(), seconds, PeakKiB());
  return 0;
}
