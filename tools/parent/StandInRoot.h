#pragma once
// StandInRoot: the root server's side of site gathering, answered through a
// stand-in parent's port from sites published by the site publisher
// (tools/deployment/SitePublisher.h). It answers:
//   - gather requests: GatherPath (any letter case) and any path below it
//     other than the version commands, as a parent's gather-mirror service
//     does: the success header set ("x-vlt-gather-mirror-status: 1,{version}"),
//     the location headers of the site's current version, and its signed
//     directory listing ("##SC001"-compressed when the requester asks for the
//     signed directory), or an empty body when the requester says it holds
//     that version; a site never served gets the 404 status page with code 19;
//   - the version questions ".../-siteversion" and ".../-rootversion": the
//     current version (with useCRC set, the many-version checksum) in
//     "x-vlt-siteversion" or "x-vlt-rootserver-siteversion";
//   - the published files under "/vxmirror/", streamed from the www root.
// The parent's scripted answers still come first, so a test can cut, delay
// or fail any of these by path.
//
//   standin::StandInParent parent;
//   standin::StandInRoot root(parent, wwwRoot);
//   root.Serve(publisher.Publish(5, folder5));
//   ... the relay, pointed at parent.URL(standin::StandInRoot::GatherPath), gathers 5 ...
//   root.Serve(publisher.Publish(6, folder6));   // and follows to 6
#include <memory>
#include <string>

#include "StandInParent.h"
#include "deployment/SitePublisher.h"

namespace standin {

class StandInRoot {
 public:
  static constexpr const char* GatherPath = "/cgi-bin/zodudiveve/VLTGatherMirror.exe";

  // The parent must outlive every request it answers; the root's state
  // lives as long as the parent's responder needs it.
  StandInRoot(StandInParent& parent, std::string wwwRoot);

  // Makes the version its site's current one (of the site's URL).
  void Serve(const deployment::PublishedVersion& version);
  // The site is answered as one never served.
  void Withdraw(const std::string& siteURL);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace standin
