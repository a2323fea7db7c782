#pragma once
// Serves "masthead" and "masthead/masthead.aqdm": the bytes of the
// deployment's action-site masthead, the file a client or child relay needs
// to join the deployment. The copy in the action site's committed gather
// folder ("ActionSite.aqdm") is preferred; before the first gather (or
// without site gathering) the masthead file the relay was installed with
// (VLTClientActionMastheadPath) is served.
//
//   table.Register(std::make_unique<MastheadPlugin>(committedFolderOf, true));
//
// The whole file always, with its size as Content-Length and no
// Content-Type; 404 "Masthead file not found" when neither file exists.
#include <functional>
#include <memory>

#include "foundation/text/UString.h"
#include "http/server/HTTPPlugIn.h"
#include "platform/locations/FileLocation.h"

class MastheadPlugin : public HTTPPlugIn {
 public:
  // The committed gather folder of a site URL; empty when the site has none.
  using CommittedFolderLookup = std::function<FileLocation(UStringRef<UTF8> siteURL)>;

  // `committedFolderOf` may be empty (no site gathering). `open`: requests
  // need a client certificate only in authenticating mode; otherwise never.
  MastheadPlugin(CommittedFolderLookup committedFolderOf, bool open);

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  std::int32_t ClientCertificateClass() const override { return certificateClass_; }

 private:
  FileLocation FindMasthead() const;

  CommittedFolderLookup committedFolderOf_;
  CopiedUString<UTF8> siteURL_;
  std::int32_t certificateClass_;
};
