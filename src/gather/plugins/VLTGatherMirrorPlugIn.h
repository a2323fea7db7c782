#pragma once
// Serves "cgi-bin/zodudiveve/VLTGatherMirror.exe" and "VLTGatherMirror": the
// road by which clients and child relays get the sites this relay gathers.
// The last path component is the command:
//
//   .../VLTGatherMirror.exe?url=U[&expectedVersion=N][&localVersion=N][&manyVersionSHA1=H]
//        the site: "not yet available" (a gather is queued), or the success
//        header set, the location headers of the site's files and its
//        directory listing (none when the requester holds the current version)
//   .../-siteversion?url=U[&useCRC=1]   the version the parent is expected to hold
//   .../-rootversion?url=U[&useCRC=1]   the version the root server holds
//   .../-version                        the plug-in's version
//
//   table.Register(std::make_unique<VLTGatherMirrorPlugIn>(options, state, parentRequester, RelayVersion, &mailbox));
//
// Mailbox sites ("mailboxsite<computer ID>") are answered from the mailbox
// code (MailboxSiteSource.h): the computer's signed listing, or code 19 and
// a gather of the mailbox when the relay holds none yet. Without a mailbox
// source they answer 500.
//
// Refusals answer an HTML status page whose code travels in
// "x-vlt-gather-mirror-status" (404 for product agents). Every site file
// the answer names is looked at before the status line goes out, so a
// missing file gives a whole 500 answer, never a half-written one.
#include <cstdint>
#include <memory>

#include "foundation/text/UString.h"
#include "http/server/HTTPPlugIn.h"

class GatherOptionsManager;
class GatherState;
class HTTPPlugInInterface;
class HTTPRequester;
class MailboxSiteSource;

class VLTGatherMirrorPlugIn : public HTTPPlugIn {
 public:
  VLTGatherMirrorPlugIn(GatherOptionsManager& options, GatherState& state, HTTPRequester& parentRequester,
                        UStringRef<UTF8> versionText, MailboxSiteSource* mailbox = nullptr);

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  void ProcessRequest(HTTPPlugInInterface& context);

 private:
  GatherOptionsManager& options_;
  GatherState& state_;
  HTTPRequester& parentRequester_;
  CopiedUString<UTF8> versionText_;
  MailboxSiteSource* mailbox_;
};

// A repository site's URL with the requester's "git_branch" and
// "git_tag_matching" added to its query (first non-empty value of each,
// only those the URL does not carry yet); every other URL unchanged.
[[nodiscard]] CopiedUString<UTF8> AddRepositorySiteParameters(UStringRef<UTF8> siteURL, UStringRef<UTF8> requestQuery);
