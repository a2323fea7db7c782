// The multiple-signatures attribute value from a signer info: it decodes or
// fails with its own exception; what decodes encodes again and decodes to
// the same algorithms and hash text.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/setup/CryptoSetup.h"
#include "crypto/pkcs7/MultipleSignatures.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool setUp = [] {
    ::setenv("VLT_LIBPATH", "/nonexistent/vlt-fuzz-module-directory", 1);
    SetFIPSMode(FIPSMode::Off, false);
    return true;
  }();
  (void)setUp;
  MultipleSignatures record;
  try {
    record = DeserializeMultipleSignatures(ByteRange(data, data + size));
  } catch (const DeserializePKCS7MultipleSignaturesAttributeFailed&) {
    return 0;
  }
  ASN1OctetStringPtr again = SerializeMultipleSignatures(record);
  const MultipleSignatures back = DeserializeMultipleSignatures(ASN1OctetStringBytes(again.get()));
  if (X509_ALGOR_cmp(back.bodyHashAlg.get(), record.bodyHashAlg.get()) != 0 ||
      X509_ALGOR_cmp(back.signAlg.get(), record.signAlg.get()) != 0 ||
      X509_ALGOR_cmp(back.algID.get(), record.algID.get()) != 0 ||
      ASN1_STRING_cmp(back.hash.get(), record.hash.get()) != 0) {
    FuzzFailure("a decoded attribute does not survive encoding");
  }
  return 0;
}
