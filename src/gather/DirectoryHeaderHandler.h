#pragma once
// DirectoryHeaderHandler: the header side of a site gather's request to the
// parent's gather service. Before the request it presents the relay as a
// client holding a given version of the site that wants the signed site
// directory; from the answer's head it takes where on the parent the site's
// files and archives lie.
//
//   DirectoryHeaderHandler handler(MakeRef(relayVersion));
//   handler.clientSiteVersion = 5;
//   handler.WriteClientHeaders(lines);   // "...x_veltro_directory: signed\r\n..."
//   handler.ReadHeader(head);            // fills localAddress and the archive URLs
#include <cstdint>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "http/client/UpstreamHeaderHandler.h"

class DirectoryHeaderHandler : public HeaderHandler {
 public:
  // The application name is the gatherer's own ("Veltro VLTGather").
  explicit DirectoryHeaderHandler(UStringRef<UTF8> version);

  // The base's head reading, then the four location headers. Missing headers
  // leave their members as they were; nothing here throws for a bad head.
  void ReadHeader(UStringRef<UTF8> head) override;
  // The base's lines, then the gather lines; the request's extra headers.
  void WriteClientHeaders(CopiedUString<UTF8>& text) override;

  CopiedUString<UTF8> lastServerDate;
  CopiedUString<UTF8> localAddress;
  CopiedUString<UTF8> fullSiteURL;
  CopiedUString<UTF8> allDiffsURL;
  CopiedUString<UTF8> singleFullSiteURL;
  CopiedUString<UTF8> clientManyVersion;
  // -1: not sent.
  std::int32_t clientSiteVersion = 0;
  std::uint32_t childSiteVersion = 0;
  bool clientValid = false;
  std::uint32_t deploymentSerialNumber = 0;
};

// The value of a lower-case header name found at the start of a line of the
// head, from past the colon and its blanks to the line's end (trailing blanks
// kept); false when no line starts with the name.
bool FindGatherHeader(std::string_view head, std::string_view name, std::string& value);

// The header value's path on the gather URL's scheme and authority, so a
// parent naming itself by another host still leads back the way the relay
// reached it. Empty for an empty value; the value unchanged when either URL
// lacks a part or does not parse. Never throws.
CopiedUString<UTF8> RebaseHeaderURL(UStringRef<UTF8> headerValue, UStringRef<UTF8> gatherURL);
