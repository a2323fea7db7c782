// Every URL the relay builds from its parent's base text. Relay control
// writes that text in many forms (with or without a trailing "/", with a
// path, with or without a port); whatever the form, the URL keeps the
// parent as its host and has exactly one "/" between the host and the path.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "downloads/cache/DownloadRequestTarget.h"
#include "downloads/manager/DownloadURLSequence.h"
#include "forwarding/uploads/PostFilePlugIn.h"
#include "forwarding/uploads/UploadManager.h"
#include "gather/SiteVersionQueries.h"
#include "http/client/ParentRelayConfiguration.h"
#include "mailbox/MailboxFileStore.h"
#include "registration/ClientRegisterPlugIn.h"

namespace {

// Returns an owning string, because the view points into text that may be a temporary of the
// caller's expression.
std::string Text(const CopiedUString<UTF8>& text) { return std::string(AsStringView(text.Ref())); }

// One way of building a URL, reduced to a function of the base alone; each row fixes the other
// arguments itself.
struct Builder {
  const char* name;
  std::function<std::string(const std::string& base)> build;
  const char* path;  // what the URL's path ends in, or holds before its query
};

// A new builder needs only a row here to be run against every base.
const Builder kBuilders[] = {
    {"site version question",
     [](const std::string& base) {
       return MakeSiteVersionRequestURL(base, "-siteversion", "http://root.example/cgi-bin/vxgather/avsite", false);
     },
     "/cgi-bin/zodudiveve/vltgathermirror.exe/-siteversion"},
    {"repointed parent setting",
     [](const std::string& base) {
       return Text(ComposeParentURL(MakeRef(base), MakeRef("/cgi-bin/zodudiveve/VLTGatherMirror.exe")));
     },
     "/cgi-bin/zodudiveve/VLTGatherMirror.exe"},
    {"registration",
     [](const std::string& base) {
       return Text(ComposeRegistrationURL(MakeRef(base), MakeRef("/cgi-bin/zodudiveve/clientregister.exe"),
                                          MakeRef("RequestType=Register"), false));
     },
     "/cgi-bin/zodudiveve/clientregister.exe"},
    {"mirror download",
     [](const std::string& base) {
       // The 7 and 2 given here reappear as the last two segments of the expected path.
       const DownloadRequestTarget target(7, 2, MakeRef("http://files.example/a.bin"), std::nullopt, std::nullopt);
       return Text(MirrorDownloadURL(MakeRef(base), target));
     },
     "/vxmirror/downloads/7/2"},
    {"upload", [](const std::string& base) { return UploadManager::BuildUploadURL("/cgi-bin/zodudiveve/postfile.exe", base); },
     "/cgi-bin/zodudiveve/postfile.exe"},
    {"upload passed through", [](const std::string& base) { return PassThroughURL(base, "/PostFile", ""); },
     "/PostFile"},
    {"mailbox request", [](const std::string& base) { return ParentMailboxRequestURL(base); }, "/mailbox-request"},
    {"mailbox certificate", [](const std::string& base) { return ParentMailboxCertificateURL(base, 17); },
     "/mailbox/certificates/17.crt"},
};

TEST(ParentURLs, EveryURLHasOneSlashBetweenTheParentAndItsPath) {
  struct Base {
    const char* text;
    const char* authority;  // what stands before the path
  };
  // The authority leaves out "/relay", and the checks accept a URL that keeps that prefix as well
  // as one that drops it.
  const Base bases[] = {
      {"http://parent.example:52311", "http://parent.example:52311"},
      {"http://parent.example:52311/", "http://parent.example:52311"},
      {"http://parent.example:52311/relay", "http://parent.example:52311"},
      {"http://parent.example:52311/relay/", "http://parent.example:52311"},
      {"https://parent.example", "https://parent.example"},
      {"https://parent.example/", "https://parent.example"},
  };
  for (const Builder& builder : kBuilders) {
    for (const Base& base : bases) {
      SCOPED_TRACE(std::string(builder.name) + " from " + base.text);
      const std::string url = builder.build(base.text);
      const std::string authority(base.authority);
      ASSERT_EQ(url.substr(0, authority.size() + 1), authority + "/") << url;
      const std::string rest = url.substr(authority.size());
      // The query is dropped because it may hold a URL with its own "//". Without a "?", find
      // gives npos and substr keeps the whole rest.
      const std::string path = rest.substr(0, rest.find('?'));
      EXPECT_EQ(path.find("//"), std::string::npos) << url;
      const std::string wanted(builder.path);
      // The size test comes first because a path shorter than the wanted one would make the
      // unsigned subtraction wrap, and compare would throw. For "/relay/PostFile" and "/PostFile",
      // 15 - 9 starts the comparison at 6, the second slash.
      EXPECT_TRUE(path.size() >= wanted.size() && path.compare(path.size() - wanted.size(), wanted.size(), wanted) == 0)
          << url;
    }
  }
}

}  // namespace
