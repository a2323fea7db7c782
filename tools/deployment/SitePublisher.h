#pragma once
// Publishing a content site the way a deployment's root server holds it, so
// the stand-in root (tools/parent/StandInRoot.h) can serve it to gathering
// relays, version after version.
//
// Each published version gets a directory of its own under the www root,
// "vxmirror/vxsites/keystonemirror_{site}_{version}" (or
// "manymirror_{site}_{version}_{many-version hash}"), holding:
//   - the site's files, as copied from the folder it was published from;
//   - "__sdirlist": the signed file list, and "__sdirlistc": the same in the
//     "##SC001" compressed format;
//   - "__fullsite": the archive of every file, compressed;
//   - "__diffsite{N}": a diff site from every earlier version N still
//     published (at most 255 back, the length of the list's "sitedifflist"):
//     whole new files and "__dif_" deltas against N's files, compressed;
//   - "__alldiffs": the archive of all those diff sites, uncompressed each.
// A many-version site also gets "manydirlists_{site}" with the many-version
// list ("__mdirlist_{D}", "__mdirlistc_{D}"), its full site ("__fullsite_{D}"),
// the diff sites from each earlier many-version ("__diffsite_{D1}_to_{D2}")
// and their archive ("__alldiffs_{D}"), D being the version digest; and the
// shared "gathercache" store, every file under "{hex digest}.{algorithm}".
//
//   deployment::SitePublisher site(wwwRoot, "http://root.test:52311/cgi-bin/vxgather/actionsite", 1, signer);
//   deployment::PublishedVersion v5 = site.Publish(5, "/tmp/content-v5");
//   root.Serve(v5);                                  // the stand-in answers version 5 now
//
// Archives, compressed files and version digests come from the relay's own
// writers; the list is signed with the test PKI through the deployment maker,
// which uses the crypto library directly.
//
// Files in sub-folders of a published folder are listed as "NONCLIENTFILEPATH"
// entries named with their folders ("docs/guide.txt"). The full-site archive
// names them so too, with no entries for the folders themselves (the
// barest form an archive may take); diff sites leave them out, so a relay
// takes them from the full site.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "deployment/DeploymentMaker.h"
#include "foundation/numbers/ManyVersion.h"

namespace deployment {

// Who signs the file lists: PKI names of the signer and of the certificates
// carried with it.
struct SiteSigner {
  std::string pkiDirectory;
  std::string signerName = "actionsite";
  std::vector<std::string> chainNames = {"actionsite-registrar-sha256"};
  std::string digest = "sha256";
};

// One published version, as the stand-in root needs it to answer.
struct PublishedVersion {
  std::string siteURL;
  std::uint32_t siteID = 0;
  std::uint32_t version = 0;
  ManyVersion manyVersion;  // all zero: a site with an integral version
  // Relative to the www root, '/'-separated, no trailing '/'.
  std::string directory;
  std::string manyDirLists;   // many-version sites only
  std::string versionDigest;  // many-version sites only (HashNumberList)
  bool IsManyVersion() const;
};

class SitePublisher {
 public:
  // rootURL is written into the lists ("fullsiteurl", "sitediffbaseurl",
  // each entry's "url"); relays rebase such URLs onto the address they
  // reached the root by, so any host will do.
  SitePublisher(std::string wwwRoot, std::string siteURL, std::uint32_t siteID, SiteSigner signer,
                std::string rootURL = "http://root.test:52311");

  // Publishes the folder's files as the next version of a site with an
  // integral version. A version not above the last one published is refused.
  PublishedVersion Publish(std::uint32_t version, const std::string& folder);
  // The same for a many-version site: the list carries `manyVersion` as its
  // "source-versions", which must not be all zero.
  PublishedVersion PublishMany(std::uint32_t version, const ManyVersion& manyVersion, const std::string& folder);

  // Extra header lines of the next lists published ("actionsiteepoch", ...).
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  // Hostile content for tests of the relay's defences, in the next versions
  // published: entries (name, content) written as they are after the site's
  // files into the full-site archive and into every diff site ("../x",
  // "/etc/x", "a\\..\\..\\x"), and raw field blocks appended to the list's
  // entries (a file the site does not hold, a name no file may have).
  std::vector<std::pair<std::string, std::string>> extraArchiveEntries;
  std::vector<std::vector<std::pair<std::string, std::string>>> extraListEntries;
  const std::vector<PublishedVersion>& Published() const { return published_; }

 private:
  PublishedVersion PublishVersion(std::uint32_t version, const ManyVersion& manyVersion, const std::string& folder);

  std::string wwwRoot_;
  std::string siteURL_;
  std::uint32_t siteID_;
  SiteSigner signer_;
  std::string rootURL_;
  std::vector<PublishedVersion> published_;
};

// A delta that rebuilds `now` from `before` (read strictly forward): copy of
// the common beginning, skip of the old middle, insert of the new middle,
// copy of the common end, each count in 4 little-endian bytes.
std::string MakeDelta(const std::string& before, const std::string& now);

}  // namespace deployment
