#include "http/tls/TLSServerContexts.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <vector>

#include "crypto/setup/CryptoSetup.h"
#include "crypto/setup/RandomNumbers.h"
#include "foundation/errors/LogSeam.h"
#include "http/tls/TLSCipherConfiguration.h"
#include "http/tls/TLSKeyLog.h"
#include "platform/net/TLSCalls.h"

void SSLContextFree::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
void EVPKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

template <class Failure>
void Check(int result) {
  if (result <= 0) throw Failure();
}

void FinishContext(SSL_CTX* context, CopiedUString<UTF8>&& ciphers, bool requireTLS13,
                   bool requestClientCertificates) {
  ApplyCipherConfiguration(context, ciphers);
  ConfigureServerContext(context, requireTLS13);
  if (requestClientCertificates) SSLCtxSetCustomCAExtension(context);
  if (IsTLSKeyLogEnabled()) SSL_CTX_set_keylog_callback(context, WriteTLSKeyLogLine);
}

}  // namespace

SSLContextOwner NewServerContext() {
  ERR_clear_error();
  SSLContextOwner context(SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method()));
  if (!context) throw SSL_CTX_new_Failed();
  return context;
}

DHKeyOwner MakeDHKey(const char* group) {
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> generator(
      EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr), EVP_PKEY_CTX_free);
  if (!generator) throw DH_Key_Generation_Failed();
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_end()};
  Check<DH_Key_Generation_Failed>(EVP_PKEY_keygen_init(generator.get()));
  Check<DH_Key_Generation_Failed>(EVP_PKEY_CTX_set_params(generator.get(), params));
  EVP_PKEY* key = nullptr;
  Check<DH_Key_Generation_Failed>(EVP_PKEY_generate(generator.get(), &key));
  return DHKeyOwner(key);
}

void ApplyCipherConfiguration(SSL_CTX* context, UStringRef<UTF8> ciphers) {
  const CipherSplit split = SplitCipherConfiguration(ciphers);
  if (!split.cipherList.IsEmpty()) {
    const std::string list(AsStringView(UStringRef<UTF8>(split.cipherList)));
    Check<SetSSLCipherListFailure>(SSL_CTX_set_cipher_list(context, list.c_str()));
  }
  if (!split.suites.IsEmpty()) {
    const std::string suites(AsStringView(UStringRef<UTF8>(split.suites)));
    Check<SetSSLCipherListFailure>(SSL_CTX_set_ciphersuites(context, suites.c_str()));
  }
}

void ConfigureServerContext(SSL_CTX* context, bool requireTLS13) {
  SSL_CTX_set_options(context, SSL_OP_ALL | SSL_OP_CIPHER_SERVER_PREFERENCE);
  Check<SSL_CTX_Configure_Failed>(
      SSL_CTX_set_min_proto_version(context, requireTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION));
  DHKeyOwner dh = FFDHE3072Key();
  Check<SSL_CTX_Configure_Failed>(SSL_CTX_set0_tmp_dh_pkey(context, dh.get()));
  dh.release();  // the context owns it now
  const std::vector<std::uint8_t> sessionContext = RandomBytes(16);
  Check<SSL_CTX_Configure_Failed>(
      SSL_CTX_set_session_id_context(context, sessionContext.data(), static_cast<unsigned>(sessionContext.size())));
}

SSLContextOwner MakeServerContext(X509* certificate, EVP_PKEY* key, CopiedUString<UTF8> ciphers, bool requireTLS13,
                                  bool requestClientCertificates) {
  CheckOpenSSLInitialized();
  SSLContextOwner context = NewServerContext();
  Check<SSL_CTX_Certificate_Failed>(SSL_CTX_use_certificate(context.get(), certificate));
  Check<SSL_CTX_Certificate_Failed>(SSL_CTX_use_PrivateKey(context.get(), key));
  Check<SSL_CTX_Certificate_Failed>(SSL_CTX_check_private_key(context.get()));
  FinishContext(context.get(), std::move(ciphers), requireTLS13, requestClientCertificates);
  return context;
}

SSLContextOwner MakeServerContextFromChainFile(const FileLocation& chainFile, EVP_PKEY* key,
                                               CopiedUString<UTF8> ciphers, bool requireTLS13,
                                               bool requestClientCertificates) {
  CheckOpenSSLInitialized();
  SSLContextOwner context = NewServerContext();
  Check<SSL_CTX_Certificate_Failed>(
      SSL_CTX_use_certificate_chain_file(context.get(), chainFile.ToPathString().CStr()));
  Check<SSL_CTX_Certificate_Failed>(SSL_CTX_use_PrivateKey(context.get(), key));
  Check<SSL_CTX_Certificate_Failed>(SSL_CTX_check_private_key(context.get()));
  FinishContext(context.get(), std::move(ciphers), requireTLS13, requestClientCertificates);
  return context;
}

SSLContextOwner MakeServerContextFromFiles(const FileLocation& certificateFile, const FileLocation& keyFile,
                                           CopiedUString<UTF8> ciphers, bool requireTLS13,
                                           bool requestClientCertificates) {
  CheckOpenSSLInitialized();
  SSLContextOwner context = NewServerContext();
  const LocalPathString certificatePath = certificateFile.ToPathString();
  const LocalPathString keyPath = keyFile.ToPathString();
  bool pem = true;
  LogLine("debug", "Attempting to load certificate and private key file assuming PEM encoding/formatting...");
  try {
    ERR_clear_error();
    Check<SSL_CTX_Certificate_Failed>(SSL_CTX_use_certificate_chain_file(context.get(), certificatePath.CStr()));
    // A single PEM file may hold both: the certificate file stands in for a
    // key file that does not exist.
    struct stat status;
    const char* keySource = ::lstat(keyPath.CStr(), &status) == 0 ? keyPath.CStr() : certificatePath.CStr();
    Check<SSL_CTX_Certificate_Failed>(SSL_CTX_use_PrivateKey_file(context.get(), keySource, SSL_FILETYPE_PEM));
  } catch (const OpenSSLError&) {
    LogLine("debug", "Attempting to load certificate and private key file assuming ASN1 / DER encoding...");
    ERR_clear_error();
    Check<SSL_CTX_Certificate_Failed>(
        SSL_CTX_use_certificate_file(context.get(), certificatePath.CStr(), SSL_FILETYPE_ASN1));
    Check<SSL_CTX_Certificate_Failed>(SSL_CTX_use_PrivateKey_file(context.get(), keyPath.CStr(), SSL_FILETYPE_PEM));
    pem = false;
  }
  Check<SSL_CTX_Certificate_Failed>(SSL_CTX_check_private_key(context.get()));
  FinishContext(context.get(), std::move(ciphers), requireTLS13, requestClientCertificates);
  LogLine("debug", "Certificate and Private Key load successful");
  if (!pem) LogLine("debug", "Warning: Not using a certificate in PEM encoding ...");
  return context;
}
