#include "gather/loop/ConnectivityTest.h"

#include <string>

#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "gather/GatherOptions.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPResponseMaker.h"

bool TestConnectivity(UStringRef<UTF8> url, HTTPRequester& requester, std::uint32_t httpsMode) {
  try {
    HTTPRequestOptions options = DefaultRequestOptions();
    // Thirty seconds without progress ends the transfer (error 28); the
    // connect time-out is the requester's setting, as for every parent request.
    options.inactivityTimeout = 30'000'000;
    options.httpsMode = static_cast<std::int32_t>(httpsMode);
    HTTPResponse answer;
    HTTPResponseMaker maker;
    maker.SetTargetDefaultReceiver(answer);
    requester.GetText(url, maker, HTTPRequestHeaders(), options.interruptor, false, options);
    if (IsLogCategoryEnabled("debug")) {
      LogMessage line(MakeRef("debug"));
      line << "ConnectionRequest to " << url << ". Response Headers are \n";
      for (const auto& [name, values] : answer.headers) {
        for (const auto& value : values) line << name.Ref() << " : " << value.Ref() << "\n";
      }
    }
    return answer.status == 200;
  } catch (...) {
    if (IsLogCategoryEnabled("debug")) {
      LogMessage(MakeRef("debug")) << "Exception testing connectivity: " << CurrentExceptionMessage().Ref();
    }
    return false;
  }
}

CopiedUString<UTF8> ParentConnectivityTestURL(UStringRef<UTF8> downloadMirrorURL) {
  std::string url(AsStringView(downloadMirrorURL));
  if (url.empty() || (url.back() != '/' && url.back() != '\\')) url += '/';
  url += "ConnectivityTest";
  return CopiedUString<UTF8>(MakeRef(url));
}

std::uint32_t RunConnectivityTest(const GatherOptionsManager& options, HTTPRequester& requester,
                                  std::string_view internetURL) {
  std::uint32_t code = 0;
  const std::uint32_t httpsMode = options.GetUseHttps();
  if (options.GetCheckParentFlag()) {
    code = ConnectivityParentChecked;
    const CopiedUString<UTF8> mirror = options.GetDownloadMirrorURL();
    if (!mirror.Ref().IsEmpty()) {
      const bool answered = TestConnectivity(ParentConnectivityTestURL(mirror.Ref()).Ref(), requester, httpsMode);
      code |= ConnectivityParentTested | (answered ? ConnectivityParentAnswered : 0);
    }
  }
  if (options.GetCheckInternetFlag()) {
    const bool answered = TestConnectivity(MakeRef(internetURL), requester, httpsMode);
    code |= ConnectivityInternetTested | (answered ? ConnectivityInternetAnswered : 0);
  }
  options.SetConnectivityTestResult(code);
  return code;
}
