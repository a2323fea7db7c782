// Signer infos read from DER: either one decodes (and the cursor stays
// inside the input) or ReadPKCS7SignerInfoFailed; what decodes writes again
// within the size it reports, and its private signed attributes (intended
// site, action authorization) are judged without any other failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/setup/CryptoSetup.h"
#include "crypto/pkcs7/SignerAttributes.h"
#include "crypto/pkcs7/SignerInfos.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool setUp = [] {
    ::setenv("VLT_LIBPATH", "/nonexistent/vlt-fuzz-module-directory", 1);
    SetFIPSMode(FIPSMode::Off, false);
    return true;
  }();
  (void)setUp;
  ByteRange in(data, data + size);
  PKCS7SignerInfoPtr info;
  try {
    info = ReadSignerInfo(in);
  } catch (const ReadPKCS7SignerInfoFailed&) {
    return 0;
  }
  if (in.begin < data || in.begin > data + size) FuzzFailure("cursor outside the input");
  try {
    CheckIntendedSite(info.get(), "CustomSite_Fuzz", true);
  } catch (const IntendedSiteNotPresent&) {
  } catch (const IntendedSiteDoesNotMatch&) {
  }
  const bool granted = GetVLTActionAuthorization(info.get(), true);
  try {
    CheckActionAuthorized(info.get(), false);
    if (!granted) FuzzFailure("a denied action authorization passed");
  } catch (const ActionAuthorizationDenied&) {
    if (granted) FuzzFailure("a granted action authorization was denied");
  }
  std::uint64_t n = 0;
  try {
    n = SignerInfoSize(info.get());
  } catch (const PKCS7SignerInfoWrittenSizeBoundFailed&) {
    return 0;
  }
  std::vector<std::uint8_t> out(n);
  ByteCursor cursor(out.data(), out.data() + out.size());
  WriteSignerInfo(cursor, info.get());
  if (cursor.current != out.data() + out.size()) FuzzFailure("written size differs from the reported size");
  return 0;
}
