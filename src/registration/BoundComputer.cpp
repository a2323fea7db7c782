#include "registration/BoundComputer.h"

#include <openssl/x509.h>

#include <optional>

#include "foundation/numbers/Numerals.h"
#include "http/server/HTTPPlugInInterface.h"
#include "registration/ClientRegistrationList.h"
#include "sites/trust/SiteCertificates.h"

bool IsBoundComputer(::HTTPPlugInInterface& context, ClientRegistrationList& registrations, std::uint64_t computerID) {
  if (computerID == 0) return false;
  if (context.IsClientCertificateVerified()) {
    X509* certificate = context.GetPeerCertificate();
    if (certificate != nullptr) {
      const ByteRange field = GetSubjectField(certificate, "ComputerID:");
      const std::uint64_t bound = NumeralToUInt64OrDefault(
          UStringRef<UTF8>(reinterpret_cast<const CodeUnit<UTF8>*>(field.begin),
                           reinterpret_cast<const CodeUnit<UTF8>*>(field.end)),
          0);
      X509_free(certificate);  // the socket hands out its own reference
      return bound == computerID;
    }
  }
  const IPAddress& peer = context.GetPeerAddress();
  IPAddress address;
  std::optional<IPAddress> persistent;
  std::optional<IPSubnet> persistentSubnet;
  if (!registrations.GetAddresses(computerID, address, persistent, persistentSubnet)) return false;
  return address.IsIdentical(peer) || (persistent && persistent->IsIdentical(peer));
}
