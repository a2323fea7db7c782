#pragma once
// Serves "cgi-bin/zodudiveve/VLTGatherMirrorNew.exe" and "VLTGatherMirrorNew":
// asks the relay to gather sites from its parent now, and shows how its
// gathers stand. The last path component is the command:
//
//   .../-gatherall                          every site of the URL map, latest version
//   .../-gatherlatest?url=U                 site U, latest version
//   .../-gatherversion?url=U&version=N[&useCRC=1]   site U at version N
//   .../VLTGatherMirrorNew.exe, .../, .../-report   the Gather Status Report
//   .../-version                            the plug-in's version
//
//   table.Register(std::make_unique<VLTGatherMirrorNewPlugIn>(urlMap, gatherState, RelayVersion));
//
// Each gather asked for becomes a queued request of the gather state; the
// gather thread carries it out. Browser requests from another site's page
// (Referer or Origin not naming this host) are refused with 401, so a page
// elsewhere cannot make the relay gather.
#include <memory>

#include "foundation/text/UString.h"
#include "http/server/HTTPPlugIn.h"

class GatherState;
class HTTPPlugInInterface;
class HTTPResponseReceiver;
class URLToGatherIDMap;

// The plug-ins' small HTML answer: 200, no-cache, "text/html; charset=utf-8",
// "STATUS: 200" and, unless the code is 0, "x-vlt-gather-mirror-status:
// {code},0". `text` is written as given.
void SendGatherHTMLAnswer(HTTPResponseReceiver& receiver, UStringRef<UTF8> text, std::int32_t code);

class VLTGatherMirrorNewPlugIn : public HTTPPlugIn {
 public:
  VLTGatherMirrorNewPlugIn(URLToGatherIDMap& urlMap, GatherState& state, UStringRef<UTF8> versionText);

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  void ProcessRequest(HTTPPlugInInterface& context);

 private:
  void GatherAll(HTTPPlugInInterface& context);
  void GatherLatest(HTTPPlugInInterface& context);
  void GatherVersion(HTTPPlugInInterface& context);

  URLToGatherIDMap& urlMap_;
  GatherState& state_;
  CopiedUString<UTF8> versionText_;
};
