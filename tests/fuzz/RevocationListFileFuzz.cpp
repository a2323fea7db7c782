// The revocation store file as it is read at start-up (any bytes may be
// there after a crash or a damaged disk): decoded as a stack of lists into a
// store, and as a certificate stack, the other form of the same tagged set.
// A store that refused the bytes must stay usable; one that took them must
// encode to a form that reads back to the same encoding.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/x509/CertificateStacks.h"
#include "crypto/setup/CryptoSetup.h"
#include "crypto/revocation/RevocationLists.h"
#include "crypto/revocation/RevocationStore.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

RevocationStore& Store() {
  static RevocationStore* store = [] {
    ::setenv("VLT_LIBPATH", "/nonexistent/vlt-fuzz-module-directory", 1);
    SetFIPSMode(FIPSMode::Off, false);
    return new RevocationStore;
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RevocationStore& store = Store();
  const ByteRange bytes(data, data + size);
  bool taken = false;
  try {
    store.LoadFromDER(bytes);
    taken = true;
  } catch (const ReadX509_CRLStackFailed&) {
    if (store.EncodedSize() == 0) FuzzFailure("refused bytes left the store unusable");
  }
  if (taken) {
    // What the store saves of bytes it took is what the next start loads.
    const std::string encoded = store.Encode();
    try {
      store.LoadFromDER(ByteRange(std::string_view(encoded)));
    } catch (const ReadX509_CRLStackFailed&) {
      FuzzFailure("revocation store encoding does not load");
    }
    if (store.Encode() != encoded) FuzzFailure("revocation store encoding is not stable");
  }
  store.Clear();

  X509StackPtr certificates = NewX509Stack();
  try {
    ReadX509Stack(bytes, certificates.get());
    std::string encoded(X509StackEncodedSize(certificates.get()), '\0');
    auto* cursor = reinterpret_cast<std::uint8_t*>(encoded.data());
    WriteX509Stack(cursor, cursor + encoded.size(), certificates.get());
    X509StackPtr again = NewX509Stack();
    ReadX509Stack(ByteRange(std::string_view(encoded)), again.get());
    if (X509StackEncodedSize(again.get()) != encoded.size()) FuzzFailure("certificate stack encoding is not stable");
  } catch (const ReadX509StackFailed&) {
    if (sk_X509_num(certificates.get()) != 0) FuzzFailure("a refused certificate stack kept entries");
  }
  return 0;
}
