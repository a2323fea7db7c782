// Enveloped messages from outside: the header (content type, version,
// recipient infos, algorithm) and the chunked ciphertext framing. The header
// either parses or fails with a parsing exception; the chunk decoder yields
// at most the bytes it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/x509/CertificateStacks.h"
#include "crypto/setup/CryptoSetup.h"
#include "crypto/pkcs7/PKCS7Envelope.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

class BytesReader : public DataReader {
 public:
  BytesReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool AtEnd() override { return at_ >= size_; }
  void Read(ByteCursor& cursor) override {
    if (AtEnd()) throw NoMoreData();
    std::size_t n = 1 + (at_ * 13 + size_) % 97;
    if (n > size_ - at_) n = size_ - at_;
    if (n > cursor.Remaining()) n = static_cast<std::size_t>(cursor.Remaining());
    for (std::size_t i = 0; i < n; ++i) *cursor.current++ = data_[at_ + i];
    at_ += n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool setUp = [] {
    ::setenv("VLT_LIBPATH", "/nonexistent/vlt-fuzz-module-directory", 1);
    SetFIPSMode(FIPSMode::Off, false);
    return true;
  }();
  (void)setUp;
  X509StackPtr none = NewX509Stack();
  try {
    if (!IsEncryptedForAll(none.get(), ByteRange(data, data + size))) FuzzFailure("no certificates were asked for");
  } catch (const FormatError&) {
  } catch (const ASN1Decode_Failed&) {
  } catch (const NoMoreData&) {
  } catch (const DataOverflow&) {
  } catch (const OpenSSLError&) {
  }
  // The same bytes as the encrypted content's framing.
  BytesReader input(data, size);
  ASN1IndefiniteStringDecoder decoder;
  std::size_t total = 0;
  try {
    decoder.Start(input);
    std::vector<std::uint8_t> buffer(333);
    while (!decoder.AtEnd()) {
      ByteCursor cursor(buffer.data(), buffer.data() + buffer.size());
      decoder.Read(cursor);
      total += cursor.Used();
      if (total > size) FuzzFailure("more content than input");
    }
  } catch (const FormatError&) {
  } catch (const ASN1Decode_Failed&) {
  } catch (const NoMoreData&) {
  }
  return 0;
}
