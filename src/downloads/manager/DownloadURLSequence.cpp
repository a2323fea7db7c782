#include "downloads/manager/DownloadURLSequence.h"

#include <string>

#include "downloads/manager/DownloadOptions.h"
#include "formats/url/URLComponents.h"

namespace {

void RequireAscii(UStringRef<UTF8> text) {
  for (const std::uint8_t* p = text.Begin(); p != text.End(); ++p)
    if (*p >= 128) throw URLPathBuilderaNonAscii();
}

}  // namespace

CopiedUString<UTF8> MirrorDownloadURL(UStringRef<UTF8> parentURL, const DownloadRequestTarget& target) {
  URLComponents url(parentURL);
  URLPathBuilder path = url.PathBuilder();
  path.AppendSegment(MakeRef("vxmirror")).AppendSegment(MakeRef("downloads"));
  if (target.IsDynamic()) {
    const CopiedUString<UTF8> hex = target.FirstHash().ToHexString();
    RequireAscii(hex.Ref());
    path.AppendSegment(target.FirstHash().AlgorithmName().Ref()).AppendSegment(hex.Ref());
  } else {
    const std::string aid = std::to_string(*target.ActionID());
    RequireAscii(MakeRef(aid));
    path.AppendSegment(MakeRef(aid));
    if (target.IsIndexed()) {
      path.AppendSegment(MakeRef(std::to_string(*target.DownloadIndex())));
    } else {
      path.AppendSegment(MakeRef("dl_" + aid));
    }
  }
  path.ApplyTo();
  return url.Compose();
}

DownloadURLSequence::DownloadURLSequence(const DownloadRequestTarget& target, const DownloadOptions& options,
                                         std::optional<CopiedUString<UTF8>> parentURL)
    : target(target), options(options), parentURL(std::move(parentURL)) {
  Next();
}

void DownloadURLSequence::Next() {
  if (exhausted) return;
  if (target.IsURLRequest()) {
    // The download list of an action has no URL of its own.
    if (parentURL && step == 0) {
      currentURL = MirrorDownloadURL(parentURL->Ref(), target);
      step = 1;
    } else {
      exhausted = true;
    }
    return;
  }
  if (step == 0 && parentURL && options.GetCheckParentFlag()) {
    currentURL = MirrorDownloadURL(parentURL->Ref(), target);
    step = 1;
    return;
  }
  if (step <= 1 && options.GetCheckInternetFlag() && target.URL()) {
    currentURL = *target.URL();
    step = 2;
    return;
  }
  exhausted = true;
}
