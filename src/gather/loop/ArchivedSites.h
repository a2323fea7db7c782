#pragma once
// Archived sites: a site can reach the relay without a gather from the
// parent, as an archive file dropped into the mirror inbox ("archive_*",
// for relays cut off from their parent). The archive holds the site's files
// and a "Manifest" naming the site and its version; unpacking installs them
// as that version's mirror directory and records a successful gather, as a
// gather from the parent would.
//
//   UnpackArchivedSite(inbox / "archive_1", options, state, urlMap);   // raises on failure
//
// Manifest: lines ended by CR LF, CR or LF; only the first three count.
//   1  a decimal number (not used)
//   2  the site version, optionally "," and the many-version in dotted form ("7" or "7,1.0.3")
//   3  the site URL
// A version that is not a plain decimal number (tabs and spaces allowed) reads as 0.
//
// Nothing half-installed: the archive is expanded into a scratch directory
// beside the mirror directories and moved into place only once it is whole;
// a damaged archive leaves the site as it was.
#include <cstdint>
#include <functional>
#include <string_view>

#include "foundation/numbers/ManyVersion.h"
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"

class GatherOptionsManager;
class GatherState;
class URLToGatherIDMap;

struct SiteManifest {
  CopiedUString<UTF8> siteURL;
  std::uint32_t version = 0;
  ManyVersion manyVersion;
};

// Never throws; missing lines leave their fields empty or zero.
SiteManifest ParseSiteManifest(std::string_view text);

// The manifest file is read up to this many bytes: three short lines are all
// that count, and the archive comes from outside.
inline constexpr std::size_t ManifestReadLimit = 64 * 1024;

// Installs the archive unless the relay holds that version or a newer one
// (a debug line "Archive for site: {url} version: {v} not processed." then).
// Raises, recording nothing, when the archive cannot be expanded, has no
// readable manifest, names a URL that gets no site ID, or the version's
// mirror directory is locked by a gather. A failure while installing is
// recorded as a failed gather and raised. `pause` is the wait between tries
// to mark the site pending while a gather of it is pending (default 1 s).
void UnpackArchivedSite(const FileLocation& archive, GatherOptionsManager& options, GatherState& state,
                        URLToGatherIDMap& urlMap, const std::function<void()>& pause = {});
