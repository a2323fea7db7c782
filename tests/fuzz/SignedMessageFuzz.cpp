// Signed messages as they arrive from outside: MIME framing, the signature
// part's transfer encoding, its PKCS#7 DER and signer infos, verified against
// the content's digests and judged by a policy with an empty trust store.
// Nothing can be accepted, so every input ends in one of the refusal
// exceptions (or a MIME framing failure), never in acceptance or a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/setup/CryptoSetup.h"
#include "crypto/trust/SignedMessages.h"
#include "formats/mime/Multipart.h"
#include "formats/mime/StructuredFields.h"
#include "fuzz/support/FuzzSupport.h"
#include "foundation/streams/LineFraming.h"

namespace {

class Ignore : public MessageReceiver {
 public:
  void Begin(std::uint64_t) override {}
  DataReceiver& Header(std::uint64_t, const std::uint8_t*, const std::uint8_t*) override {
    return IgnoreDataReceiver::Instance();
  }
  void HeaderEnd(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t) override { return IgnoreLineReceiver::Instance(); }
  void End(std::uint64_t) override {}
};

void SetUp() {
  static const bool done = [] {
    ::setenv("VLT_LIBPATH", "/nonexistent/vlt-fuzz-module-directory", 1);
    SetFIPSMode(FIPSMode::Off, false);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SetUp();
  Ignore ignore;
  MessageMaker content(ignore);
  PKCS7SignaturePolicy policy;
  MessageSignatures signatures;
  SignedMessageMaker reader;
  reader.SetTargets(content, signatures, &policy);
  MessageMaker message(reader);
  LineMaker lines(message);
  try {
    lines.Begin();
    FeedInPieces(data, size, [&](const std::uint8_t* b, const std::uint8_t* e) { lines.ReceiveRange(b, e); });
    lines.End();
  } catch (const NoAuthorizedSignature&) {
    return 0;
  } catch (const FormatError&) {
    return 0;
  } catch (const DataOverflow&) {
    return 0;
  } catch (const InvalidMIMEData&) {
    return 0;
  } catch (const BadMultipartBoundary&) {
    return 0;
  }
  FuzzFailure("a message was accepted without any trusted certificate");
}
