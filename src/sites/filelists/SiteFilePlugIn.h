#pragma once
// Serves the gathered site files kept under the server root's "vxsites"
// folder: GET /vxsites/<relative path> answers the file at that path, with
// byte ranges. The path is mapped by the response sender, which answers 400
// for "..", or a component that decodes to a separator, and 404 for what
// names no file, so nothing outside the root is ever served. Other methods
// get 405.
//
//   RegisterSiteFilePlugIn(table);
#include <memory>

#include "http/server/HTTPPlugIn.h"

class SiteFileDownloadPlugIn : public HTTPPlugIn {
 public:
  SiteFileDownloadPlugIn();

  // Not used: every request is answered by ServeRequest on the server
  // thread.
  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  void ServeRequest(const std::shared_ptr<HTTPRequestParameters>& request, HTTPResponseSender& sender, bool& stopping,
                    const HTTPServerConfiguration& configuration, ThreadList& threads) override;
};

void RegisterSiteFilePlugIn(HTTPPlugInTable& table);
