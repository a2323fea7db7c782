// What a client sends the certificate update paths: the request target
// (path and query), its "Authorization" value and its body, judged by an
// authenticating relay for a client on another machine without a verified
// certificate, and by an ordinary relay. Input: target, LF, Authorization
// value, LF, body.
//
// Properties: every answer is one of the plug-in's own; the authenticating
// relay (with no password configured) lets through only a token update that
// carries a token; what is forwarded names the client's computer and, for a
// bulk update, carries the client's body unchanged; the parent URL built
// from it gives back exactly the client's computer id and asks for a bulk
// exchange only for a bulk update, whatever the client's values hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "formats/url/URLInfo.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "http/server/CGIParameterMgr.h"
#include "http/server/FakePlugInContext.h"
#include "http/server/HTTPPlugInInterface.h"
#include "forwarding/upstream/ClientCertUpdatePlugIn.h"
#include "settings/ConfigurationFiles.h"

namespace {

FakeRequest FuzzRequest(HTTPMethod method, std::string_view target, std::string_view authorization,
                        std::string_view body) {
  FakeRequest request{method, "/" + std::string(target), {}, "192.0.2.7", true, false, std::string(body)};
  if (!authorization.empty()) request.headers.emplace_back("Authorization", std::string(authorization));
  return request;
}

// Checks what would go to the parent instead of sending it.
class CheckingPlugIn : public ClientCertUpdatePlugIn {
 public:
  using ClientCertUpdatePlugIn::ClientCertUpdatePlugIn;
  HTTPResponse ForwardUpdate(const CertificateRequestOptions& request, Interruptor*) override {
    Check(request);
    return HTTPResponse(200, MakeRef("forwarded"));
  }
  HTTPResponse ForwardBulkUpdate(UStringRef<UTF8> body, const CertificateRequestOptions& request,
                                 Interruptor*) override {
    if (AsStringView(body) != expectedBody) FuzzFailure("the bulk body was changed");
    if (request.kind != CertificateRequestKind::BulkExchange) FuzzFailure("a bulk update of another kind");
    Check(request);
    return HTTPResponse(200, MakeRef("forwarded"));
  }
  std::string_view expectedBody;
  bool forwarded = false;
  CertificateRequestOptions last;

 private:
  void Check(const CertificateRequestOptions& request) {
    if (request.computerID.IsEmpty()) FuzzFailure("forwarded without a computer id");
    if (request.fromLoopback) FuzzFailure("a remote client counted as this machine");
    forwarded = true;
    last = request;
  }
};

// A private root whose configuration names a storage folder and a parent.
void SetUpRootOnce() {
  static const bool done = [] {
    char root[] = "/tmp/vlt-fuzz-certupdate-XXXXXX";
    if (::mkdtemp(root) == nullptr) std::abort();
    ::setenv("VLT_ROOT", root, 1);
    const std::string directory = std::string(root) + "/var/opt/VLTRelay";
    std::system(("mkdir -p '" + directory + "' '" + root + "/storage'").c_str());
    std::ofstream(directory + "/vltrelay.config")
        << "[Software\\Veltro\\Keystone Server\\GlobalOptions]\nStoragePath = " << root << "/storage\n"
        << "[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_Keystone Server_ClientRegister_ParentRelayURL]\n"
        << "value = http://parent.example:52311/cgi-bin/x.exe?a=b\n";
    ResetConfigFilesForTesting();
    return true;
  }();
  (void)done;
}

void CheckParentURL(const CertificateRequestOptions& request) {
  const CopiedUString<UTF8> text = BuildParentCertificateURL(request, false);
  const URLInfo url(text.Ref());
  const CGIParameterMgr parameters(url);
  if (AsStringView(parameters.GetValue(MakeRef("computer-id"))) != AsStringView(request.computerID.Ref()))
    FuzzFailure("the parent was sent another computer id");
  if (parameters.HasParameter(MakeRef("BulkExchange")) != (request.kind == CertificateRequestKind::BulkExchange))
    FuzzFailure("the client's values changed the kind the parent sees");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SetUpRootOnce();
  const FuzzSplit first = SplitFuzzInput(data, size);
  const FuzzSplit second = SplitFuzzInput(reinterpret_cast<const std::uint8_t*>(first.second.data()),
                                          first.second.size());
  const std::string_view target = first.first, authorization = second.first, body = second.second;
  static CheckingPlugIn authenticating(2), ordinary(0);

  for (CheckingPlugIn* plugIn : {&authenticating, &ordinary}) {
    for (HTTPMethod method : {HTTPMethod::Get, HTTPMethod::Post}) {
      plugIn->forwarded = false;
      plugIn->expectedBody = body;
      HTTPResponse answer;
      try {
        FakePlugInContext context(FuzzRequest(method, target, authorization, body));
        answer = plugIn->AnswerRequest(context);
      } catch (const DebuggableException&) {
        // A target the URL reader refuses never reaches the checks.
        continue;
      }
      switch (answer.status) {
        case 200:
          if (!plugIn->forwarded) FuzzFailure("200 without forwarding");
          break;
        case 400:
        case 401:
        case 403:
        case 405:
        case 413:
          if (plugIn->forwarded) FuzzFailure("forwarded and refused");
          break;
        default:
          FuzzFailure("an answer the plug-in does not give");
      }
      if (!plugIn->forwarded) continue;
      if (plugIn == &authenticating) {
        const std::string text = "/" + std::string(target);  // URLInfo borrows it
        const URLInfo url(MakeRef(text));
        if (!IsTokenUpdatePath(url) || authorization.substr(0, 7) != "Bearer " || authorization.size() == 7)
          FuzzFailure("an authenticating relay let an unproven client through");
      }
      try {
        CheckParentURL(plugIn->last);
      } catch (const MoreThanOneURLValue&) {
        FuzzFailure("the parent URL names a parameter twice");
      }
    }
  }
  return 0;
}
