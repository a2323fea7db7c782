#include "sites/filelists/SiteFilePlugIn.h"

#include "encoding/TextEncodings.h"
#include "formats/url/URLInfo.h"
#include "http/server/HTTPRequest.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseSender.h"
#include "http/server/HTTPPlugInInterface.h"

SiteFileDownloadPlugIn::SiteFileDownloadPlugIn() : HTTPPlugIn(MakeRef("vxsites"), true) {}

void SiteFileDownloadPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>&) { VLT_REQUIRE(false); }

void SiteFileDownloadPlugIn::ServeRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                                          HTTPResponseSender& sender, bool&, const HTTPServerConfiguration&,
                                          ThreadList&) {
  if (request->method != HTTPMethod::Get) {
    sender.SendResponse(request, MakeHTMLErrorResponse(405), false);
    return;
  }
  const URLInfo url(request->url.Ref());
  const URLInfo::Text path = url.Path();
  const std::string& encoding = GetQdtEncodingName();
  sender.ServeFileUnderRoot(request, path, MakeRef(encoding.c_str()), false, false);
}

void RegisterSiteFilePlugIn(HTTPPlugInTable& table) { table.Register(std::make_unique<SiteFileDownloadPlugIn>()); }
