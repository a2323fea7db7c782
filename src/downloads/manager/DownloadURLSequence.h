#pragma once
// The URLs to try for one download, in order: the parent relay's mirror of
// the file ("{parent}/vxmirror/downloads/..."), then the file's own URL, each
// only while its setting allows it. A URL request (an action's download list)
// comes only from the parent.
//
//   DownloadURLSequence urls(target, options, parentURL);
//   for (; !urls.exhausted; urls.Next()) TryFrom(urls.currentURL);
#include <cstdint>
#include <optional>

#include "downloads/cache/DownloadRequestTarget.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"

class DownloadOptions;

// A digest or action ID text meant for a path segment holds a byte of 128 or more.
class URLPathBuilderaNonAscii : public DebuggableException {};

// The parent's mirror path of a target: "vxmirror", "downloads", then
// "{aid}/{index}", "{algorithm}/{hex}" or "{aid}/dl_{aid}", appended to the
// parent URL's path.
CopiedUString<UTF8> MirrorDownloadURL(UStringRef<UTF8> parentURL, const DownloadRequestTarget& target);

class DownloadURLSequence {
 public:
  // Ready with the first URL, or exhausted.
  DownloadURLSequence(const DownloadRequestTarget& target, const DownloadOptions& options,
                      std::optional<CopiedUString<UTF8>> parentURL);
  void Next();

  DownloadRequestTarget target;
  const DownloadOptions& options;
  std::optional<CopiedUString<UTF8>> parentURL;
  std::int64_t step = 0;
  bool exhausted = false;
  CopiedUString<UTF8> currentURL;
};
