#include "http/tls/RelayHTTPSContext.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <mutex>

#include "crypto/CertificateStacks.h"
#include "foundation/LogSeam.h"
#include "http/tls/RelayTLSFiles.h"
#include "platform/TLSCalls.h"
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

void LogDebug(UStringRef<UTF8> text) {
  if (IsLogCategoryEnabled(MakeRef("debug"))) LogMessage(MakeRef("debug")) << text;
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
    LogDebug(FailureText(e));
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
    LogDebug(MakeRef("Using legacy client and client CA certificates for authenticating relay HTTPS server."));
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
