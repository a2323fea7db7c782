#include "http/tls/RelayHTTPSContext.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "crypto/x509/CertificateStacks.h"
#include "formats/url/URLComponents.h"
#include "foundation/errors/LogSeam.h"
#include "http/client/HTTPRequester.h"
#include "http/client/ParentRelayConfiguration.h"
#include "http/server/HTTPResponseMaker.h"
#include "http/tls/CertificateExchangeRequest.h"
#include "http/tls/RelayTLSFiles.h"
#include "platform/files/FileOperations.h"
#include "platform/net/TLSCalls.h"
#include "platform/files/WholeFiles.h"
#include "settings/TypedSettings.h"
#include "settings/WellKnownLocations.h"

namespace {

bool HasEntry(const FileLocation& location) {
  if (location.IsEmpty()) return false;
  try {
    struct stat status;
    return ::lstat(location.ToPathString().CStr(), &status) == 0;
  } catch (...) {
    return false;
  }
}

CopiedUString<UTF8> FailureText(const std::exception& failure) {
  if (const auto* debuggable = dynamic_cast<const DebuggableException*>(&failure)) {
    return CopiedUString<UTF8>(debuggable->Description());
  }
  return CopiedUString<UTF8>(MakeRef(failure.what()));
}

// The old-client context lives in an application-data slot of the main one:
// the slot owns one reference, a copy of the main context's data takes
// another, freeing the data releases it.
int OldClientDuplicate(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** pointer, int, long, void*) {
  if (pointer != nullptr && *pointer != nullptr) SSL_CTX_up_ref(static_cast<SSL_CTX*>(*pointer));
  return 1;
}
void OldClientFree(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  SSL_CTX_free(static_cast<SSL_CTX*>(pointer));
}

int OldClientSlot() {
  static const int index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, OldClientDuplicate, OldClientFree);
  return index;
}

constexpr const char CustomCANotUsed[] = "Custom CA Not Used";

}  // namespace

SSLContextOwner MakeRelayServerContextFromFiles(const FileLocation& certificateFile, const FileLocation& caFile,
                                                const FileLocation& keyFile, bool requireTLS13,
                                                CopiedUString<UTF8> ciphers, bool requestClientCertificates) {
  struct Required {
    const FileLocation& location;
    const char* missing;
  } required[] = {{certificateFile, "No client certificate exists at "},
                  {keyFile, "No client private key exists at "},
                  {caFile, "No client CA certificate exists at "}};
  for (const Required& r : required) {
    if (!HasEntry(r.location)) {
      LogMessage(MakeRef("critical")) << r.missing << r.location.ToText();
      return nullptr;
    }
  }
  X509Ptr certificate;
  EVPKeyPtr key;
  X509Ptr ca;
  try {
    certificate = ReadPEMCertificateFile(certificateFile);
  } catch (const std::exception& e) {
    LogMessage(MakeRef("critical")) << "Error reading client certificate file: " << FailureText(e);
    return nullptr;
  }
  try {
    key = ReadPrivateKeyFile(keyFile);
  } catch (const std::exception& e) {
    LogMessage(MakeRef("critical")) << "Error reading client private key file: " << FailureText(e);
    return nullptr;
  }
  try {
    ca = ReadPEMCertificateFile(caFile);
  } catch (const std::exception& e) {
    LogMessage(MakeRef("critical")) << "Error reading client CA certificate file: " << FailureText(e);
    return nullptr;
  }
  try {
    SSLContextOwner context =
        MakeServerContext(certificate.get(), key.get(), std::move(ciphers), requireTLS13, requestClientCertificates);
    if (SSL_CTX_add1_chain_cert(context.get(), ca.get()) == 0) throw SSL_CTX_Certificate_Failed();
    return context;
  } catch (const std::exception& e) {
    LogLine("debug", FailureText(e));
    return nullptr;
  }
}

SSLContextOwner MakeRelayServerContext(const HTTPServerConfiguration& configuration, bool requireTLS13,
                                       CopiedUString<UTF8> ciphers) {
  FileLocation certificate = GetClientCertificateLocation();
  FileLocation ca = GetClientCACertificateLocation();
  if (!HasEntry(certificate) || !HasEntry(ca)) {
    certificate = GetClientLegacyCertificateLocation();
    ca = GetClientLegacyCACertificateLocation();
    LogLine("debug", MakeRef("Using legacy client and client CA certificates for authenticating relay HTTPS server."));
  }
  return MakeRelayServerContextFromFiles(certificate, ca, GetClientKeyLocation(), requireTLS13, std::move(ciphers),
                                         configuration.RequestClientCertificates);
}

void AttachOldClientContext(SSL_CTX* main, SSLContextOwner oldClients) {
  if (!oldClients) return;
  static std::once_flag created;
  std::call_once(created, [] { OldClientSlot(); });
  const int slot = OldClientSlot();
  if (slot < 0) return;
  SSL_CTX* old = oldClients.get();
  if (SSL_CTX_set_ex_data(main, slot, old) != 1) return;
  oldClients.release();  // the slot owns it now
  SSL_CTX_set_client_hello_cb(main, OldClientHelloCallback, old);
}

int OldClientHelloCallback(SSL* connection, int*, void* oldClients) {
  if (oldClients == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  const bool present = SSL_client_hello_get0_ext(connection, CustomCAExtensionType, &data, &length) == 1;
  const bool notUsed = present && length == std::strlen(CustomCANotUsed) &&
                       std::memcmp(data, CustomCANotUsed, length) == 0;
  if (!present || notUsed) SSL_set_SSL_CTX(connection, static_cast<SSL_CTX*>(oldClients));
  return SSL_CLIENT_HELLO_SUCCESS;
}

bool RequestOldClientCertificate(HTTPRequester& requester, const CertificateExchangeRequest& request,
                                 std::int32_t httpsMode) {
  try {
    const FileLocation folder = GetOriginalClientCertsFolder();
    if (!HasEntry(folder)) ForceDirectoryExistence(folder, 0777);

    const ParentRelayConfiguration parent;
    URLComponents url(parent.GetRelayControlServerURL());
    url.SetPath(MakeRef("/client-certificate-relay")).ClearQuery().ClearFragment();
    URLQueryBuilder query = url.QueryBuilder();
    query.AddParameter(query.EncodeText(MakeRef("computer-id")).Ref(), query.EncodeText(request.computerID.Ref()).Ref());
    if (!request.dnsName.IsEmpty()) {
      query.AddParameter(query.EncodeText(MakeRef("computer-dns")).Ref(), query.EncodeText(request.dnsName.Ref()).Ref());
    }
    if (request.certificateRefreshCapable) query.AddParameter(MakeRef("CertificateRefreshCapable"), MakeRef("1"));
    query.ApplyTo();
    const CopiedUString<UTF8> target = url.Compose();

    HTTPRequestOptions options = DefaultRequestOptions();
    options.httpsMode = httpsMode;
    HTTPResponse answer;
    HTTPResponseMaker maker;
    maker.SetTargetDefaultReceiver(answer);
    // A request to the parent like the others: the masthead's TLS 1.3 rule applies.
    requester.GetText(target.Ref(), maker, HTTPRequestHeaders(), nullptr, true, options);

    if (IsLogCategoryEnabled(MakeRef("debug"))) {
      std::string dump = "ConnectionRequest to " + std::string(AsStringView(target.Ref())) + ". Response Headers are ";
      for (const auto& [name, values] : answer.headers) {
        for (const CopiedUString<UTF8>& value : values) {
          dump += "\n" + std::string(AsStringView(name.Ref())) + ": " + std::string(AsStringView(value.Ref()));
        }
      }
      LogLine("debug", MakeRef(dump));
    }
    if (answer.status != 200) return false;
    // Replaced in one step: a crash mid-write never leaves half a chain.
    WriteWholeFile(ByteRange(AsStringView(answer.body.Ref())), GetOriginalClientCertificateLocation());
    return true;
  } catch (const std::exception& e) {
    LogLine("debug", CopiedUString<UTF8>(MakeRef("Exception on request Certificate for old clients: "))
                 .AppendText(FailureText(e).Ref())
                 .Ref());
  } catch (...) {
    LogLine("debug", MakeRef("Exception on request Certificate for old clients: unknown exception"));
  }
  return false;
}

SSLContextOwner MakeRelayHTTPSContext(const HTTPServerConfiguration& configuration, bool requireTLS13,
                                      CopiedUString<UTF8> ciphers, std::uint64_t computerID,
                                      HTTPRequester& requester, std::int32_t httpsMode) {
  SSLContextOwner main = MakeRelayServerContext(configuration, requireTLS13, std::move(ciphers));
  if (!main) return main;
  const ConfigurationNumber coexistence(2, "VLTRelay", "HTTPServer", "CustomCACoexistence", 1);
  if (coexistence.Value() != 1 || !IsCustomClientCAInUse(SSL_CTX_get0_certificate(main.get()))) return main;

  const CertificateExchangeRequest request =
      CertificateExchangeRequest::ForClientCertificateRelay(computerID, configuration.HostName.Ref());
  if (!RequestOldClientCertificate(requester, request, httpsMode)) return main;
  const FileLocation certificate = GetOriginalClientCertificateLocation();
  const FileLocation keyFile = GetClientKeyLocation();
  if (!HasEntry(certificate) || !HasEntry(keyFile)) {
    LogLine("debug", MakeRef("Unable to load certificates for old client."));
    return main;
  }
  SSLContextOwner oldClients;
  try {
    const EVPKeyPtr key = ReadPrivateKeyFile(keyFile);
    // The library's default ciphers: old clients may know none of the
    // configured ones.
    oldClients = MakeServerContextFromChainFile(certificate, key.get(), CopiedUString<UTF8>(), requireTLS13,
                                                configuration.RequestClientCertificates);
  } catch (const std::exception& e) {
    LogLine("debug", CopiedUString<UTF8>(MakeRef("Unable to create context for old clients: "))
                 .AppendText(FailureText(e).Ref())
                 .Ref());
    return main;
  }
  AttachOldClientContext(main.get(), std::move(oldClients));
  return main;
}
