// ASN.1 times as certificates and revocation lists carry them: any bytes as
// a UTCTime and as a GeneralizedTime. A time either reads as a valid UTC date
// and time or is refused with InvalidASN1_TIME; an accepted time written back
// through the library reads as the same instant.
#include <openssl/asn1.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "crypto/x509/ASN1Values.h"
#include "crypto/setup/CryptoSetup.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

void ReadAs(int type, const std::uint8_t* data, std::size_t size) {
  ASN1TimePtr time(ASN1_STRING_type_new(type));
  if (!time || size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      ASN1_STRING_set(time.get(), data, static_cast<int>(size)) != 1) {
    return;
  }
  DateTime read;
  try {
    read = DateTimeFromASN1Time(time.get());
  } catch (const InvalidASN1_TIME&) {
    return;
  }
  if (!read.IsValid() || read.zoneOffset != 0) FuzzFailure("accepted time is not a valid UTC date and time");
  if (size != 13 && size != 15) FuzzFailure("accepted time of another length");
  const DateTime again = DateTimeFromASN1Time(ASN1TimeFromDateTime(read).get());
  if (again.ToTimePoint() != read.ToTimePoint()) FuzzFailure("time changed on the way back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!IsOpenSSLInitialized()) SetFIPSMode(FIPSMode::Off, false);
  ReadAs(V_ASN1_UTCTIME, data, size);
  ReadAs(V_ASN1_GENERALIZEDTIME, data, size);
  return 0;
}
