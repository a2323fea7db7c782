#include "http/client/HTTPRequester.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "crypto/setup/BIO.h"
#include "crypto/setup/CurrentTime.h"
#include "formats/url/URLComponents.h"
#include "foundation/text/AsciiText.h"
#include "foundation/text/Format.h"
#include "foundation/errors/LogSeam.h"
#include "http/client/CurlError.h"
#include "http/client/HTTPRequestSender.h"
#include "http/client/OCSPCache.h"
#include "http/client/TransferRoom.h"
#include "http/client/URLCredentials.h"
#include "http/server/HTTPResponseMaker.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileSinks.h"
#include "platform/threads/Locks.h"
#include "settings/TypedSettings.h"
#include "settings/WellKnownLocations.h"

namespace {

std::int64_t (*fallbackClock)() = nullptr;

std::int64_t Now() { return fallbackClock != nullptr ? fallbackClock() : CurrentLocalTimePoint(); }

void Log(const char* category, const std::string& text) {
  if (IsLogCategoryEnabled(MakeRef(category))) LogMessage(MakeRef(category)) << MakeRef(text);
}

std::string S(UStringRef<UTF8> t) { return std::string(AsStringView(t)); }

// Sites whose fallback (or refused fallback) was reported at "critical"
// within the current hour; later reports of the same site go to "debug".
class FallbackReports {
 public:
  const char* LevelFor(const std::string& site) {
    RecursiveLockGuard hold(lock_);
    const std::int64_t now = Now();
    if (now - lastReset_ > 3'600'000'000LL) {
      sites_.clear();
      lastReset_ = now;
    }
    return sites_.insert(site).second ? "critical" : "debug";
  }

 private:
  RecursiveLock lock_;
  std::set<std::string> sites_;
  std::int64_t lastReset_ = 0;
};

FallbackReports& Reports() {
  static FallbackReports reports;
  return reports;
}

bool HasScheme(UStringRef<UTF8> url, std::string_view scheme) {
  const std::string_view t = AsStringView(url);
  const std::size_t colon = t.find(':');
  return colon != std::string_view::npos && Ascii::EqualIgnoringCase(MakeRef(t.substr(0, colon)), MakeRef(scheme));
}

// Failures of the server's certificate: the server was reached and refused.
// Such an HTTPS failure never leads to a plain HTTP retry, which would hand
// the request to whoever the certificate check just turned away.
bool IsCertificateFailure(const curl::Error& e) {
  switch (e.Code()) {
    case 51:  // peer's certificate name did not match (older libraries)
    case 60:  // peer certificate not verified (also a rejected revocation status)
    case 83:  // issuer check failed
    case 90:  // pinned key mismatch
    case 91:  // certificate status invalid
      return true;
    default:
      return false;
  }
}

// The answer collected into a record, status 200 required (the body goes
// nowhere after the maker has kept it).
class Status200RecordMaker : public HTTPResponseMaker {
 public:
  explicit Status200RecordMaker(HTTPResponse& record) { SetTarget(required_, record); }

 private:
  HTTP200ResponseReceiver required_;
};

class RangeReader : public DataReader {
 public:
  RangeReader(const std::uint8_t* begin, const std::uint8_t* end) : begin_(begin), end_(begin < end ? end : begin), at_(begin) {}
  void Rewind() override { at_ = begin_; }
  bool AtEnd() override { return at_ >= end_; }
  void Read(ByteCursor& cursor) override {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end_ - at_), cursor.Remaining());
    if (n != 0) std::memcpy(cursor.current, at_, n);
    cursor.current += n;
    at_ += n;
  }

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* end_;
  const std::uint8_t* at_;
};

std::uint64_t RangeLength(const std::uint8_t* begin, const std::uint8_t* end) {
  return begin != nullptr && begin < end ? static_cast<std::uint64_t>(end - begin) : 0;
}

}  // namespace

void SetFallbackReportClockForTesting(std::int64_t (*clock)()) { fallbackClock = clock; }

CopiedUString<UTF8> SiteNameOfURL(UStringRef<UTF8> url) {
  std::string_view t = AsStringView(url);
  t = t.substr(0, t.find_first_of("?#"));
  const std::size_t scheme = t.find("://");
  const std::size_t pathStart = t.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (pathStart == std::string_view::npos) return CopiedUString<UTF8>();
  return CopiedUString<UTF8>(MakeRef(t.substr(t.rfind('/') + 1)));
}

HTTPRequestOptions DefaultRequestOptions() {
  HTTPRequestOptions o;
  const ConfigurationNumber connectSeconds(2, "HTTPRequestSender", "Connect", "TimeoutSeconds", 10);
  o.connectTimeout = static_cast<TimeInterval>(connectSeconds.Value()) * 1'000'000;
  o.inactivityTimeout = DefaultInactivityTimeout;
  o.httpsMode = 3;
  return o;
}

void HTTPRequester::Send(HTTPMethod method, UStringRef<UTF8> url, HTTPResponseReceiver& receiver, DataReader& body,
                         std::uint64_t bodyLength, const HTTPRequestHeaders& headers, Interruptor*, bool, bool,
                         const HTTPRequestOptions& options) {
  HTTPRequestSender sender(options);
  sender.Perform(method, url, headers, body, bodyLength, receiver);
}

namespace {

class SenderExchange final : public StartedExchange {
 public:
  SenderExchange(std::shared_ptr<void> keeper, HTTPRequestSender& sender, std::string body)
      : body_(std::move(body)), keeper_(std::move(keeper)), sender_(sender) {}
  void Begin(HTTPMethod method, UStringRef<UTF8> url, const HTTPRequestHeaders& headers) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(body_.data());
    sender_.Start(method, url, headers, begin, begin + body_.size());
  }

  bool Step(std::span<const pollfd> ready) override { return sender_.Step(ready); }
  std::uint32_t Status() override { return sender_.StatusCode(); }
  std::int64_t AnswerTook() const override { return sender_.AnswerTook(); }
  std::int64_t SinceRequestWentOut() const override { return sender_.SinceRequestWentOut(); }
  std::int64_t ConnectTook() const override { return sender_.ConnectTook(); }
  std::int64_t ConnectionStood() const override { return sender_.ConnectionStood(); }
  void WaitingFor(std::vector<pollfd>& sockets) const override { sender_.WaitingFor(sockets); }
  std::int64_t NextStepWithin() const override { return sender_.NextStepWithin(); }

 private:
  // The sender reads the body until it is gone: it goes first.
  std::string body_;
  std::shared_ptr<void> keeper_;
  HTTPRequestSender& sender_;
};

}  // namespace

std::unique_ptr<StartedExchange> StartSenderExchange(std::shared_ptr<void> keeper, HTTPRequestSender& sender,
                                                     HTTPMethod method, UStringRef<UTF8> url,
                                                     const HTTPRequestHeaders& headers, std::string body) {
  auto exchange = std::make_unique<SenderExchange>(std::move(keeper), sender, std::move(body));
  exchange->Begin(method, url, headers);
  return exchange;
}

std::unique_ptr<StartedExchange> HTTPRequester::StartRequest(HTTPMethod method, UStringRef<UTF8> url,
                                                             std::string body, const HTTPRequestHeaders& headers,
                                                             const HTTPRequestOptions& options) {
  struct Kept {
    explicit Kept(const HTTPRequestOptions& o) : options(o), sender(options) {}
    HTTPRequestOptions options;
    HTTPRequestSender sender;
  };
  auto kept = std::make_shared<Kept>(options);
  HTTPRequestSender& sender = kept->sender;
  return StartSenderExchange(std::move(kept), sender, method, url, headers, std::move(body));
}

void HTTP200ResponseReceiver::Status(std::uint32_t code, UStringRef<UTF8> reason) {
  if (code != 200) throw UnexpectedHTTPResponse(static_cast<std::int32_t>(code), reason);
}

DataReceiver& HTTP200ResponseReceiver::EndOfHeaders() {
  return body_ != nullptr ? *body_ : IgnoreDataReceiver::Instance();
}

void SendHTTPRequestFromRange(HTTPRequester& requester, HTTPMethod method, UStringRef<UTF8> url,
                              const std::uint8_t* bodyBegin, const std::uint8_t* bodyEnd,
                              HTTPResponseReceiver& receiver, const HTTPRequestOptions& options,
                              const HTTPRequestHeaders& headers) {
  RangeReader body(bodyBegin, bodyEnd);
  requester.Send(method, url, receiver, body, RangeLength(bodyBegin, bodyEnd), headers, nullptr, false, true,
                 options);
}

void SendHTTPRequestFromFile(HTTPRequester& requester, HTTPMethod method, UStringRef<UTF8> url,
                             const FileLocation& file, HTTPResponseReceiver& receiver,
                             const HTTPRequestOptions& options, const HTTPRequestHeaders& headers) {
  UnixPlatform::FileReadingPath path(file);
  FileReader reader(path, 0);
  requester.Send(method, url, receiver, reader, reader.Size(), headers, nullptr, false, true, options);
}

void SendGET(HTTPRequester& requester, UStringRef<UTF8> url, HTTPResponseReceiver& receiver,
             const HTTPRequestOptions& options, const HTTPRequestHeaders& headers) {
  SendHTTPRequestFromRange(requester, HTTPMethod::Get, url, nullptr, nullptr, receiver, options, headers);
}

void SendGET(HTTPRequester& requester, UStringRef<UTF8> url, DataReceiver& body, const HTTPRequestOptions& options,
             const HTTPRequestHeaders& headers) {
  HTTP200ResponseReceiver receiver(body);
  SendGET(requester, url, receiver, options, headers);
}

void SendPOST(HTTPRequester& requester, UStringRef<UTF8> url, const std::uint8_t* bodyBegin,
              const std::uint8_t* bodyEnd, HTTPResponseReceiver& receiver, const HTTPRequestOptions& options,
              const HTTPRequestHeaders& headers) {
  SendHTTPRequestFromRange(requester, HTTPMethod::Post, url, bodyBegin, bodyEnd, receiver, options, headers);
}

void SendPOST(HTTPRequester& requester, UStringRef<UTF8> url, const std::uint8_t* bodyBegin,
              const std::uint8_t* bodyEnd, DataReceiver& body, const HTTPRequestOptions& options,
              const HTTPRequestHeaders& headers) {
  HTTP200ResponseReceiver receiver(body);
  SendPOST(requester, url, bodyBegin, bodyEnd, receiver, options, headers);
}

void SendPUT(HTTPRequester& requester, UStringRef<UTF8> url, const std::uint8_t* bodyBegin,
             const std::uint8_t* bodyEnd, HTTPResponseReceiver& receiver, const HTTPRequestOptions& options,
             const HTTPRequestHeaders& headers) {
  SendHTTPRequestFromRange(requester, HTTPMethod::Put, url, bodyBegin, bodyEnd, receiver, options, headers);
}

void SendPUT(HTTPRequester& requester, UStringRef<UTF8> url, const std::uint8_t* bodyBegin,
             const std::uint8_t* bodyEnd, DataReceiver& body, const HTTPRequestOptions& options,
             const HTTPRequestHeaders& headers) {
  HTTP200ResponseReceiver receiver(body);
  SendPUT(requester, url, bodyBegin, bodyEnd, receiver, options, headers);
}

void SendDELETE(HTTPRequester& requester, UStringRef<UTF8> url, HTTPResponseReceiver& receiver,
                const HTTPRequestOptions& options, const HTTPRequestHeaders& headers) {
  SendHTTPRequestFromRange(requester, HTTPMethod::Delete, url, nullptr, nullptr, receiver, options, headers);
}

void SendDELETE(HTTPRequester& requester, UStringRef<UTF8> url, DataReceiver& body,
                const HTTPRequestOptions& options, const HTTPRequestHeaders& headers) {
  HTTP200ResponseReceiver receiver(body);
  SendDELETE(requester, url, receiver, options, headers);
}

void SendPOSTFile(HTTPRequester& requester, UStringRef<UTF8> url, const FileLocation& file,
                  HTTPResponseReceiver& receiver, const HTTPRequestOptions& options,
                  const HTTPRequestHeaders& headers) {
  SendHTTPRequestFromFile(requester, HTTPMethod::Post, url, file, receiver, options, headers);
}

void SendPOSTFile(HTTPRequester& requester, UStringRef<UTF8> url, const FileLocation& file, DataReceiver& body,
                  const HTTPRequestOptions& options, const HTTPRequestHeaders& headers) {
  HTTP200ResponseReceiver receiver(body);
  SendPOSTFile(requester, url, file, receiver, options, headers);
}

void SendPUTFile(HTTPRequester& requester, UStringRef<UTF8> url, const FileLocation& file,
                 HTTPResponseReceiver& receiver, const HTTPRequestOptions& options,
                 const HTTPRequestHeaders& headers) {
  SendHTTPRequestFromFile(requester, HTTPMethod::Put, url, file, receiver, options, headers);
}

void SendPUTFile(HTTPRequester& requester, UStringRef<UTF8> url, const FileLocation& file, DataReceiver& body,
                 const HTTPRequestOptions& options, const HTTPRequestHeaders& headers) {
  HTTP200ResponseReceiver receiver(body);
  SendPUTFile(requester, url, file, receiver, options, headers);
}

void GETIntoFile(HTTPRequester& requester, UStringRef<UTF8> url, const FileLocation& file,
                 const HTTPRequestOptions& options, const HTTPRequestHeaders& headers) {
  FileReplacingDataSink sink;
  sink.SetLocations(file, file);
  SendGET(requester, url, sink, options, headers);
}

void HTTPRequester::Request(HTTPMethod method, UStringRef<UTF8> url, HTTPResponseReceiver& receiver,
                            DataReader& body, std::uint64_t bodyLength, const HTTPRequestHeaders& headers,
                            Interruptor* interruptor, bool downstream, bool applyTLS13Policy,
                            const HTTPRequestOptions& options) {
  HTTPRequestOptions copy = options;
  if (interruptor != nullptr) copy.interruptor = interruptor;
  const std::int32_t mode = copy.httpsMode;
  const CopiedUString<UTF8> callerURL(url);
  const CopiedUString<UTF8> httpsURL = mode == 1 || mode == 2 ? MakeURLWithScheme(url, true) : callerURL;
  const bool callerHTTPS = HasScheme(url, "https");
  const std::string site = S(SiteNameOfURL(url).Ref());
  const std::string server = S(copy.serverName.Ref());

  auto send = [&](UStringRef<UTF8> target) {
    Send(method, target, receiver, body, bodyLength, headers, interruptor, downstream, applyTLS13Policy, copy);
  };
  // A server that staples no status gets one more try with its responders asked directly.
  auto sendHTTPS = [&] {
    try {
      send(httpsURL.Ref());
    } catch (const curl::Error& e) {
      const bool noStapledStatus =
          e.Code() == 4 ||
          (e.Code() == 91 && AsStringView(e.Message()).find("No OCSP response received") != std::string_view::npos);
      if (!(copy.checkRevocation && !copy.directOCSP && !server.empty() && noStapledStatus)) throw;
      copy.directOCSP = true;
      body.Rewind();
      Log("debug", "OCSP stapling disabled on " + server + ". Retrying with direct OCSP.");
      send(httpsURL.Ref());
    }
  };
  // A server known good needs no check; one known revoked is not contacted.
  auto revocationPreCheck = [&](bool fallback) {
    if (!copy.checkRevocation) return;
    OCSPCache& cache = OCSPCache::Instance();
    cache.SetLifetimeHours();
    const std::int32_t status = cache.Lookup(copy.serverName.Ref());
    if (status == OCSPCache::Good) {
      copy.checkRevocation = false;
      copy.directOCSP = false;
      if (fallback) Log("debug", "Certificate of HTTP server {" + server + "} is cached as not revoked.");
    } else if (status == OCSPCache::Revoked) {
      throw ExceptionPL(RenderFormatText(MakeRef("HTTPS connection to {server} was unsuccessful for certificate revocation"),
                                         copy.serverName));
    }
  };

  if (mode == 2 && !callerHTTPS) {
    revocationPreCheck(true);
    std::string errors;
    const char* level = "debug";
    try {
      sendHTTPS();
      return;
    } catch (const StopRequest&) {
      throw;
    } catch (const TransferRoomFull&) {
      // Nothing was sent: over HTTP it would wait for a place once more.
      throw;
    } catch (...) {
      bool certificateRefused = false;
      try {
        throw;
      } catch (const curl::Error& e) {
        certificateRefused = IsCertificateFailure(e);
      } catch (...) {
      }
      CopiedUString<UTF8> message = CurrentExceptionMessage();
      message = MaskPasswordOfURL(message.Ref(), copy.proxyURL.Ref());
      message = MaskPasswordOfURL(message.Ref(), url);
      if (certificateRefused) {
        Log("critical", "HTTPS connection to {" + S(URLWithoutUserInfo(httpsURL.Ref()).Ref()) +
                            "} was refused for its certificate, not retried over HTTP: {" + S(message.Ref()) + "}.");
        throw;
      }
      if (!site.empty()) level = Reports().LevelFor(site);
      errors = S(RenderFormatText(MakeRef("HTTPS connection to {_obrace}{target}{_cbrace} was unsuccessful due to "
                                          "{_obrace}{error}{_cbrace}."),
                                  URLWithoutUserInfo(httpsURL.Ref()), message)
                     .Ref());
    }
    body.Rewind();
    copy.checkRevocation = false;
    copy.directOCSP = false;
    try {
      send(callerURL.Ref());
    } catch (...) {
      Log(level, errors);
      throw;
    }
    Log(level, "HTTP gather for " + S(URLWithoutUserInfo(callerURL.Ref()).Ref()) + " was successful. " + errors +
                   "; retried using HTTP");
    return;
  }

  if (mode == 1 || callerHTTPS) {
    revocationPreCheck(false);
    try {
      sendHTTPS();
    } catch (const StopRequest&) {
      throw;
    } catch (const TransferRoomFull&) {
      // Nothing was sent: no HTTPS failure to report.
      throw;
    } catch (...) {
      if (mode == 1 && HasScheme(url, "http") && !site.empty()) {
        Log(Reports().LevelFor(site), "HTTPS gather for " + S(URLWithoutUserInfo(httpsURL.Ref()).Ref()) +
                                          " was unsuccessful. HTTP fallback is disabled");
      }
      throw;
    }
    return;
  }
  send(callerURL.Ref());
}

void HTTPRequester::GetText(UStringRef<UTF8> url, HTTPResponseReceiver& receiver, const HTTPRequestHeaders& headers,
                            Interruptor* interruptor, bool applyTLS13Policy, const HTTPRequestOptions& options) {
  Request(HTTPMethod::Get, url, receiver, EmptyDataReader::Instance(), 0, headers, interruptor, false,
          applyTLS13Policy, options);
}

void HTTPRequester::Head(UStringRef<UTF8> url, HTTPResponseReceiver& receiver, const HTTPRequestHeaders& headers,
                         Interruptor* interruptor, bool applyTLS13Policy, const HTTPRequestOptions& options) {
  Request(HTTPMethod::Head, url, receiver, EmptyDataReader::Instance(), 0, headers, interruptor, false,
          applyTLS13Policy, options);
}

HTTPResponse HTTPRequester::SendTextRequest(UStringRef<UTF8> url, bool downstream,
                                                  const HTTPRequestHeaders& headers,
                                                  const HTTPRequestOptions& options) {
  HTTPResponse record;
  Status200RecordMaker maker(record);
  Request(HTTPMethod::Get, url, maker, EmptyDataReader::Instance(), 0, headers, nullptr, downstream, true, options);
  return record;
}

HTTPResponse HTTPRequester::PostText(UStringRef<UTF8> url, const std::uint8_t* bodyBegin,
                                           const std::uint8_t* bodyEnd, const HTTPRequestHeaders& headers,
                                           Interruptor* interruptor, bool downstream,
                                           const HTTPRequestOptions& options) {
  HTTPResponse record;
  Status200RecordMaker maker(record);
  RangeReader body(bodyBegin, bodyEnd);
  Request(HTTPMethod::Post, url, maker, body, RangeLength(bodyBegin, bodyEnd), headers, interruptor, downstream, true,
          options);
  return record;
}

HTTPResponse HTTPRequester::PostFromReader(UStringRef<UTF8> url, DataReader& reader, std::uint64_t length,
                                                 const HTTPRequestHeaders& headers,
                                                 const HTTPRequestOptions& options) {
  HTTPResponse record;
  Status200RecordMaker maker(record);
  Request(HTTPMethod::Post, url, maker, reader, length, headers, nullptr, false, true, options);
  return record;
}

HTTPResponse HTTPRequester::PostFile(UStringRef<UTF8> url, const FileLocation& file,
                                           const HTTPRequestHeaders& headers, const HTTPRequestOptions& options) {
  UnixPlatform::FileReadingPath path(file);
  FileReader reader(path, 0);
  return PostFromReader(url, reader, reader.Size(), headers, options);
}

void HTTPRequester::ForwardWithConnectTimeout(UStringRef<UTF8> url, const std::uint8_t* bodyBegin,
                                              const std::uint8_t* bodyEnd, HTTPResponseReceiver& receiver,
                                              const HTTPRequestHeaders& headers, Interruptor* interruptor,
                                              TimeInterval inactivityTimeout) {
  RangeReader body(bodyBegin, bodyEnd);
  HTTPRequestOptions options = DefaultRequestOptions();
  options.inactivityTimeout = inactivityTimeout;
  Request(HTTPMethod::Post, url, receiver, body, RangeLength(bodyBegin, bodyEnd), headers, interruptor, false, false,
          options);
}

// ---------------------------------------------------------------------------
// Client certificate files.

namespace {

bool Exists(const FileLocation& location) {
  if (location.IsEmpty()) return false;
  struct stat status;
  return stat(location.ToPathString().CStr(), &status) == 0;
}

class ReadFailed : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

std::string OpenSSLErrors() {
  std::string text;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    text += " ";
    text += buffer;
  }
  return text;
}

BIOPtr OpenFile(const FileLocation& location) {
  BIOPtr bio(BIO_new_file(location.ToPathString().CStr(), "r"));
  if (!bio) throw ReadFailed(MakeRef("Unable to open " + S(location.ToText().Ref()) + OpenSSLErrors()));
  return bio;
}

X509Ptr ReadCertificate(const FileLocation& location) {
  auto bio = OpenFile(location);
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) {
    throw ReadFailed(MakeRef("Unable to read a certificate from " + S(location.ToText().Ref()) + OpenSSLErrors()));
  }
  return certificate;
}

std::vector<X509Ptr> ReadCertificates(const FileLocation& location) {
  auto bio = OpenFile(location);
  std::vector<X509Ptr> all;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) all.emplace_back(c);
  ERR_clear_error();  // the end of the file reads as an error
  if (all.empty()) throw ReadFailed(MakeRef("No certificate in " + S(location.ToText().Ref())));
  return all;
}

EVPKeyPtr ReadKey(const FileLocation& location) {
  struct stat status;
  const LocalPathString path = location.ToPathString();
  if (stat(path.CStr(), &status) == 0 && (status.st_mode & 077) != 0) {
    Log("critical", "Client key file " + S(location.ToText().Ref()) +
                        " can be read by others than its owner; it should have mode 0600.");
  }
  auto bio = OpenFile(location);
  // An empty pass phrase: a protected key fails instead of prompting.
  EVPKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) throw ReadFailed(MakeRef("Unable to read the key in " + S(location.ToText().Ref()) + OpenSSLErrors()));
  return key;
}

// The private extension's identifier, registered with the library once.
int CustomCANID() {
  static int nid = [] {
    const char* oid = "1.3.6.1.4.1.1726455.14";
    int n = OBJ_txt2nid(oid);
    if (n == NID_undef) n = OBJ_create(oid, "vlt used custom certificate authority", "VLT Used Custom Certificate Authority");
    ERR_clear_error();
    return n;
  }();
  return nid;
}

}  // namespace

std::optional<ClientCertificateSet> LoadClientTLSMaterial(const FileLocation& certificate,
                                                          const FileLocation& caCertificate,
                                                          const FileLocation& key) {
  if (!Exists(certificate) || !Exists(caCertificate) || !Exists(key)) return std::nullopt;
  ClientCertificateSet set;
  set.certificate = ReadCertificate(certificate);
  set.caCertificate = ReadCertificate(caCertificate);
  set.key = ReadKey(key);
  return set;
}

std::optional<ClientCertificateSet> LoadCurrentClientTLSMaterial() {
  return LoadClientTLSMaterial(GetClientCertificateLocation(), GetClientCACertificateLocation(),
                               GetClientKeyLocation());
}

std::optional<ClientCertificateSet> LoadLegacyClientTLSMaterial() {
  if (Exists(GetClientLegacyCertificateLocation()) && Exists(GetClientLegacyCACertificateLocation())) {
    return LoadClientTLSMaterial(GetClientLegacyCertificateLocation(), GetClientLegacyCACertificateLocation(),
                                 GetClientKeyLocation());
  }
  return LoadCurrentClientTLSMaterial();
}

std::optional<ClientCertificateSet> LoadOriginalClientTLSMaterial() {
  const FileLocation original = GetOriginalClientCertificateLocation();
  if (!Exists(original) || !Exists(GetClientKeyLocation())) return std::nullopt;
  auto all = ReadCertificates(original);
  ClientCertificateSet set;
  if (all.size() == 1) {
    // One certificate is both; the library counts the second holder.
    X509_up_ref(all.front().get());
    set.caCertificate = X509Ptr(all.front().get());
  } else {
    set.caCertificate = std::move(all.back());
  }
  set.certificate = std::move(all.front());
  set.key = ReadKey(GetClientKeyLocation());
  return set;
}

bool IsCustomClientCAInUse(X509* certificate) noexcept {
  if (certificate == nullptr) return false;
  const int nid = CustomCANID();
  if (nid == NID_undef) return false;
  const int index = X509_get_ext_by_NID(certificate, nid, -1);
  if (index < 0) return false;
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(certificate, index));
  if (data == nullptr) return false;
  const unsigned char* p = ASN1_STRING_get0_data(data);
  ASN1_INTEGER* value = d2i_ASN1_INTEGER(nullptr, &p, ASN1_STRING_length(data));
  if (value == nullptr) {
    ERR_clear_error();
    return false;
  }
  std::uint64_t v = 0;
  const bool ok = ASN1_INTEGER_get_uint64(&v, value) == 1;
  ASN1_INTEGER_free(value);
  ERR_clear_error();
  return ok && v != 0 && v < 4294967296ULL;
}

bool ParentCertificateNeedsRefresh() {
  const FileLocation location = GetClientCertificateLocation();
  if (!Exists(location)) return false;
  return IsCustomClientCAInUse(ReadCertificate(location).get());
}
