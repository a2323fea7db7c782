/*
 * Decides inside the TLS handshake whether a server's verified chain is acceptable, by asking OCSP
 * responders about its certificates. The cached status for the server name comes first; without
 * one, the chain is walked from the server certificate upwards, each certificate checked against
 * the next as its issuer. A failed step throws, and the exception is caught, logged and turned
 * into a status before control returns to the TLS library. The status is then cached, and only a
 * good one reaches the caller's hook, which has the last word.
 */
#include "http/client/ServerCertificateRevocation.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "crypto/setup/BIO.h"
#include "crypto/x509/CertificateStacks.h"
#include "crypto/x509/X509Stores.h"
#include "foundation/errors/LogSeam.h"
#include "http/client/OCSPCache.h"

namespace {

// Owners of the OCSP objects this check makes (the crypto layer has owners
// for stores, stacks and streams, not for these); released on every path.
struct FreeStrings {
  void operator()(STACK_OF(OPENSSL_STRING) * s) const noexcept { X509_email_free(s); }
};
struct FreeOCSPRequest {
  void operator()(OCSP_REQUEST* r) const noexcept { OCSP_REQUEST_free(r); }
};
struct FreeOCSPResponse {
  void operator()(OCSP_RESPONSE* r) const noexcept { OCSP_RESPONSE_free(r); }
};
struct FreeOCSPBasic {
  void operator()(OCSP_BASICRESP* r) const noexcept { OCSP_BASICRESP_free(r); }
};
struct FreeText {
  void operator()(char* t) const noexcept { OPENSSL_free(t); }
};

std::string RevocationText(UStringRef<UTF8> t) { return std::string(AsStringView(t)); }

void RevocationLog(const char* category, const std::string& text) {
  if (IsLogCategoryEnabled(MakeRef(category))) LogMessage(MakeRef(category)) << MakeRef(text);
}

// Raised for a check that could not be completed, as opposed to a responder's answer of revoked or
// unknown. The catch-all in CheckServerCertificateRevocation ends it, so it does not travel
// through the TLS library's C frames.
class RevocationCheckFailed : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// Call this right after the step that failed: the message drains this thread's TLS error queue, so
// other library calls in between could add errors that have nothing to do with the failure.
[[noreturn]] void Fail(const std::string& prefix, const std::string& server, bool intermediate) {
  throw RevocationCheckFailed(DescribeCertificateFailure(MakeRef(prefix), MakeRef(server), intermediate).Ref());
}

bool SelfSigned(X509* certificate) {
  return X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0;
}

// Seconds allowed for one responder exchange (connect, send, answer): the
// request's connect time-out, at least one second.
int ExchangeTimeoutSeconds(const HTTPRequestOptions& options) {
  // Whole seconds from microseconds, rounded down and then held to 1 to 300: 2,500,000 gives 2,
  // 400,000 gives 0 and so 1, and 900,000,000 gives 900 and so 300.
  const std::int64_t seconds = options.connectTimeout / 1'000'000;
  return static_cast<int>(std::clamp<std::int64_t>(seconds, 1, 300));
}

// A TCP connection to the responder, made within the time-out; -1 when
// every address refused or the time ran out. A refusal ends the attempt at
// once instead of being retried until the time-out.
int ConnectWithin(const char* host, const char* port, int timeoutSeconds) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
  int connected = -1;
  for (addrinfo* a = found; a != nullptr && connected < 0; a = a->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the waiting is done by
    // poll, which can be limited in time. The descriptor handed back is still non-blocking.
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, timeoutSeconds * 1000) == 1) {
        // A socket turns writable when the connection fails as well as when it succeeds; SO_ERROR
        // tells the two apart. When poll runs out of time, rc keeps its failure value from connect
        // and the next address is tried.
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        rc = error == 0 ? 0 : -1;
      }
    }
    if (rc == 0) {
      connected = fd;
    } else {
      // Closed before the next address is tried, so at most one descriptor is open at a time and
      // none is left behind on failure.
      close(fd);
    }
  }
  freeaddrinfo(found);
  return connected;
}

// The status (0 good, 1 revoked, 2 unknown) of `subject` at its responder.
int QueryResponder(X509* subject, X509* issuer, STACK_OF(X509) * chain, X509_STORE* trust, const std::string& server,
                   bool intermediate, int timeoutSeconds) {
  // The list is null when the certificate names no OCSP responder. That can happen even though the
  // caller found an Authority Information Access extension, since the extension may hold only
  // other entries, such as where to fetch the issuer. This counts as a failure, not as a good
  // status.
  std::unique_ptr<STACK_OF(OPENSSL_STRING), FreeStrings> urls(X509_get1_ocsp(subject));
  if (!urls || sk_OPENSSL_STRING_num(urls.get()) == 0) Fail("Unable to get the OCSP URL from", server, intermediate);
  // Of several responders the last one listed is asked, and only that one: with two URLs, index 1
  // is used and index 0 is not tried.
  const std::string url = sk_OPENSSL_STRING_value(urls.get(), sk_OPENSSL_STRING_num(urls.get()) - 1);

  char* hostRaw = nullptr;
  char* portRaw = nullptr;
  char* pathRaw = nullptr;
  if (OSSL_HTTP_parse_url(url.c_str(), nullptr, nullptr, &hostRaw, &portRaw, nullptr, &pathRaw, nullptr, nullptr) != 1) {
    Fail("Unable to parse the OCSP responder URL <" + url + "> from", server, intermediate);
  }
  // The parser allocates these strings for the caller, so they get owners as soon as parsing has
  // succeeded. The Fail calls below leave by exception and rely on that.
  const std::unique_ptr<char, FreeText> host(hostRaw), port(portRaw), path(pathRaw);

  std::unique_ptr<OCSP_REQUEST, FreeOCSPRequest> request(OCSP_REQUEST_new());
  // The ID identifies the certificate by its serial number and by hashes of the issuer's name and
  // key, which is why the issuer is needed here. SHA-1 only forms this lookup key; it signs
  // nothing.
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), subject, issuer);
  if (id == nullptr || !request) {
    OCSP_CERTID_free(id);
    Fail("Unable to get the certID from", server, intermediate);
  }
  // A copy is kept because the request takes ownership of id once it is added. The copy later
  // finds this certificate's entry in the answer. If adding fails, id still belongs to this
  // function and is freed by hand.
  OCSP_CERTID* idForLookup = OCSP_CERTID_dup(id);
  std::unique_ptr<OCSP_CERTID, decltype(&OCSP_CERTID_free)> lookupId(idForLookup, OCSP_CERTID_free);
  if (OCSP_request_add0_id(request.get(), id) == nullptr) {
    OCSP_CERTID_free(id);
    Fail("Unable to add certID to OCSP request for", server, intermediate);
  }
  // A nonce keeps an old answer from being replayed to us.
  OCSP_request_add1_nonce(request.get(), nullptr, -1);

  // Plain HTTP straight to the responder, limited in time as a whole.
  BIOChainPtr body(BIO_new(BIO_s_mem()));
  if (!body || i2d_OCSP_REQUEST_bio(body.get(), request.get()) <= 0) {
    Fail("Unable to get the OCSP response for", server, intermediate);
  }
  const int fd = ConnectWithin(host.get(), port.get(), timeoutSeconds);
  if (fd < 0) Fail("Unable to get the OCSP response for", server, intermediate);
  // With BIO_CLOSE the BIO owns the socket and closes it when released. If the BIO could not be
  // made, nothing owns the descriptor yet, so it is closed explicitly.
  BIOChainPtr connection(BIO_new_socket(fd, BIO_CLOSE));
  if (!connection) {
    close(fd);
    Fail("Unable to get the OCSP response for", server, intermediate);
  }
  // The connected BIO serves for both writing and reading, so the library opens no connection of
  // its own. The request goes out as a POST of the DER body, the answer must have the OCSP content
  // type and be ASN.1, and the connection is not kept alive.
  BIOChainPtr answer(OSSL_HTTP_transfer(nullptr, host.get(), port.get(), path.get(), 0, nullptr,
                                                          nullptr, connection.get(), connection.get(), nullptr,
                                                          nullptr, 0, nullptr,
                                                          "application/ocsp-request", body.get(),
                                                          "application/ocsp-response", 1, 0, timeoutSeconds, 0));
  std::unique_ptr<OCSP_RESPONSE, FreeOCSPResponse> response(answer ? d2i_OCSP_RESPONSE_bio(answer.get(), nullptr)
                                                                   : nullptr);
  if (!response) Fail("Unable to get the OCSP response for", server, intermediate);
  // This is the status of the exchange, not of the certificate: a responder may answer that it is
  // too busy or that the request was malformed. Only a successful response carries the basic
  // response read next.
  if (OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    Fail("The OCSP response status is not OK for", server, intermediate);
  }
  std::unique_ptr<OCSP_BASICRESP, FreeOCSPBasic> basic(OCSP_response_get1_basic(response.get()));
  if (!basic) Fail("Got NULL basic OCSP response for", server, intermediate);
  // 1: echoed, 2: neither side has one, -1: the responder ignores nonces;
  // anything else is an answer to another request.
  const int nonce = OCSP_check_nonce(request.get(), basic.get());
  if (nonce == 0 || nonce == -2 || nonce == 3) Fail("The OCSP response nonce does not match for", server, intermediate);
  // Checks the signature on the answer and that its signer is acceptable under trust; chain
  // supplies further certificates in which to look for the signer. Both 0 and negative results are
  // failures, hence the comparison with <= 0.
  if (OCSP_basic_verify(basic.get(), chain, trust, 0) <= 0) Fail("OCSP response verify failed for", server, intermediate);
  int status = -1, reason = 0;
  ASN1_GENERALIZEDTIME *revokedAt = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
  // Returns 1 only when the answer has an entry for this certificate ID. The three times point
  // into basic and are not freed here, so basic must outlive the validity check.
  if (OCSP_resp_find_status(basic.get(), lookupId.get(), &status, &reason, &revokedAt, &thisUpdate, &nextUpdate) != 1) {
    Fail("Unable to get the status in the OCSP response for", server, intermediate);
  }
  // An answer outside its validity period (five minutes of clock skew allowed)
  // says nothing about now.
  if (OCSP_check_validity(thisUpdate, nextUpdate, 300, -1) != 1) {
    Fail("The OCSP response is out of date for", server, intermediate);
  }
  return status;
}

}  // namespace

CopiedUString<UTF8> DescribeCertificateFailure(UStringRef<UTF8> prefix, UStringRef<UTF8> serverName,
                                               bool intermediate) {
  std::string text = RevocationText(prefix);
  text += intermediate ? " an intermediate certificate of " : " the server certificate of ";
  text += RevocationText(serverName);
  // Each ERR_get_error call removes the oldest queued error, so the loop ends with the queue empty
  // and a second description does not repeat these errors. Texts longer than the buffer are cut
  // but still terminated.
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    text += " Error: <";
    text += buffer;
    text += ">.";
  }
  return CopiedUString<UTF8>(MakeRef(text));
}

int CheckServerCertificateRevocation(X509_STORE_CTX* context, const HTTPRequestOptions& options) {
  const std::string server = RevocationText(options.serverName.Ref());
  OCSPCache& cache = OCSPCache::Instance();
  int status = cache.Lookup(options.serverName.Ref());
  // Unknown here means that there is no usable cached answer, so the check runs. A cached good or
  // revoked status skips the chain and the responders altogether.
  if (status == OCSPCache::Unknown) {
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    // A self-signed server certificate has no separate issuer whose responder could be asked, so
    // it is settled before the chain length is looked at; its chain of one would otherwise fail
    // the test below.
    if (leaf != nullptr && SelfSigned(leaf)) {
      RevocationLog("debug", "Found self-signed certificate on HTTP server " + server + "; considering as not revoked.");
      status = OCSPCache::Good;
    } else {
      try {
        // The verified chain: server certificate first, trust anchor last.
        X509StackPtr chain(X509_STORE_CTX_get1_chain(context));
        // At least a certificate and its issuer are needed, because each query pairs entry i with
        // entry i + 1.
        if (!chain || sk_X509_num(chain.get()) < 2) {
          throw RevocationCheckFailed(MakeRef("Invalid certificate chain for " + server));
        }
        X509StorePtr trust(X509_STORE_new());
        if (!trust) throw RevocationCheckFailed(MakeRef("Unable to allocate a new chain for " + server));
        // Everything above the server certificate becomes trusted for verifying the OCSP answers.
        // The server certificate at index 0 is left out, so it cannot vouch for its own status.
        for (int i = 1; i < sk_X509_num(chain.get()); ++i) X509_STORE_add_cert(trust.get(), sk_X509_value(chain.get(), i));
        const int timeout = ExchangeTimeoutSeconds(options);
        // The last entry serves only as an issuer. In a chain of three, entry 0 is checked against
        // 1 and entry 1 against 2, and entry 2 is not queried.
        for (int i = 0; i + 1 < sk_X509_num(chain.get()); ++i) {
          const bool intermediate = i > 0;
          X509* subject = sk_X509_value(chain.get(), i);
          // A negative index means that the extension is absent. Such a certificate passes, and
          // the loop goes on to the next one.
          if (X509_get_ext_by_NID(subject, NID_info_access, -1) < 0) {
            RevocationLog("debug", std::string("No Authority Information Access extension defined in ") +
                             (intermediate ? "an intermediate" : "the server") + " certificate of HTTP server " +
                             server + "; considering as not revoked.");
            status = OCSPCache::Good;
          } else {
            status = QueryResponder(subject, sk_X509_value(chain.get(), i + 1), chain.get(), trust.get(), server,
                                    intermediate, timeout);
          }
          // The first certificate that is not good settles the result for the whole server, so the
          // remaining ones are not asked about and a later good answer cannot overwrite it.
          if (status != OCSPCache::Good) {
            RevocationLog("critical", RevocationText(DescribeCertificateFailure(
                                  MakeRef(status == OCSPCache::Revoked ? "Got revoked status for"
                                                                       : "Got unknown revocation status for"),
                                  MakeRef(server), intermediate)
                                  .Ref()));
            break;
          }
        }
      } catch (...) {
        // The status stays what was reached: unknown when the server's own
        // certificate could not be checked, good when only a later one failed.
        RevocationLog("critical", "Error checking for revocation: " + RevocationText(CurrentExceptionMessage().Ref()));
      }
    }
    // The hook's verdict is not part of what is stored, as the hook runs below for cached and
    // fresh results alike.
    cache.Store(options.serverName.Ref(), status);
  }
  if (status == OCSPCache::Good) {
    RevocationLog("debug", "Certificate of HTTP server " + server + " is not revoked.");
    if (options.tlsHook == nullptr) return 1;
    bool accepted = false;
    try {
      // Called from inside the TLS library's callback, so an exception must not pass through. One
      // thrown by the hook leaves accepted false, and the server is rejected.
      accepted = options.tlsHook(context, options.tlsHookData);
    } catch (...) {
    }
    if (accepted) return 1;
  }
  // Reached both for a status that is not good and for a refusal by the hook; the two look the
  // same to the TLS library.
  X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_REJECTED);
  return 0;
}
