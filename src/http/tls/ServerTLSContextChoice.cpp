#include "http/tls/ServerTLSContextChoice.h"

#include <string>

#include "foundation/errors/LogSeam.h"
#include "platform/files/FileStats.h"

namespace {

constexpr const char* NoCiphersLine = "TLS cipher list leaves no available ciphers for HTTPServer.";

void LogCritical(const std::string& line) {
  if (IsLogCategoryEnabled(MakeRef("critical"))) LogMessage(MakeRef("critical")) << line;
}

}  // namespace

ServerTLSChoice ChooseServerTLSContext(const HTTPServerConfiguration& configuration) {
  if (configuration.UseSSLFlag) return ServerTLSChoice::ConfiguredFiles;
  if (configuration.AllowSSLMixedMode) return ServerTLSChoice::SelfSigned;
  return ServerTLSChoice::None;
}

SSLContextOwner MakeConfiguredServerContext(const HTTPServerConfiguration& configuration,
                                            const KeyAndCertificate* own) {
  const bool haveFile =
      !configuration.SSLCertificateFilePath.IsEmpty() && Exists(configuration.SSLCertificateFilePath);
  try {
    if (haveFile) {
      return MakeServerContextFromFiles(configuration.SSLCertificateFilePath, configuration.SSLPrivateKeyFilePath,
                                        CopiedUString<UTF8>(configuration.CipherList.Ref()), LoadRequireTLS13(configuration),
                                        configuration.RequestClientCertificates);
    }
    if (own == nullptr || !own->certificate || !own->key) throw SSL_CTX_Certificate_Failed();
    return MakeServerContext(own->certificate.get(), own->key.get(), CopiedUString<UTF8>(configuration.CipherList.Ref()),
                             LoadRequireTLS13(configuration), configuration.RequestClientCertificates);
  } catch (const SetSSLCipherListFailure&) {
    LogCritical(NoCiphersLine);
    throw;
  } catch (...) {
    std::string line = "Cannot create the SSL context. ";
    if (!haveFile) line += "SSLCertificateFilePath must be set to a valid full path name or ";
    line +=
        "Private key must be stored along with the certificate or SSLPrivateKeyFilePath must be set to a proper "
        "value.";
    LogCritical(line);
    throw;
  }
}

SSLContextOwner MakeSelfSignedServerContext(const HTTPServerConfiguration& configuration) {
  const KeyAndCertificate own = MakeSelfSignedCertificate(MakeRef("Veltro Server"));
  try {
    return MakeServerContext(own.certificate.get(), own.key.get(), CopiedUString<UTF8>(configuration.CipherList.Ref()),
                             LoadRequireTLS13(configuration), configuration.RequestClientCertificates);
  } catch (const SetSSLCipherListFailure&) {
    LogCritical(NoCiphersLine);
    throw;
  }
}

void CheckServerCipherList(const HTTPServerConfiguration& configuration) {
  try {
    const SSLContextOwner probe = NewServerContext();
    ApplyCipherConfiguration(probe.get(), configuration.CipherList.Ref());
  } catch (const SetSSLCipherListFailure&) {
    LogCritical(NoCiphersLine);
    throw;
  }
}
