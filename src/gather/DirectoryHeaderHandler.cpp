/*
 * Builds the extra request lines for a gather and picks four location values out of the answer's
 * head. WriteClientHeaders and ReadHeader both let the base class work first and then add their
 * own part, so the base's lines and parsing stay in force. The two directions share only the
 * handler's public members: the caller sets the version members before the request and reads the
 * URL members after the answer. RebaseHeaderURL stands apart from the handler and works on any two
 * URLs.
 */
#include "gather/DirectoryHeaderHandler.h"

#include <string>

#include "formats/url/URLComponents.h"
#include "formats/url/URLInfo.h"

DirectoryHeaderHandler::DirectoryHeaderHandler(UStringRef<UTF8> version)
    : HeaderHandler(MakeRef("Veltro VLTGather"), version) {}

// The name must match byte for byte, and the first line that carries it wins. In "A: 1\r\nx-b:  2
// \r\n" the name "x-b" is found at 6, the blanks end at 12 and the line at 14, so the value is "2
// ". An empty value still returns true.
bool FindGatherHeader(std::string_view head, std::string_view name, std::string& value) {
  const std::string key = std::string(name) + ":";
  for (std::size_t at = head.find(key); at != std::string_view::npos; at = head.find(key, at + 1)) {
    // Only a name at a line's start; the same text inside a value is no header.
    if (at != 0 && head[at - 1] != '\r' && head[at - 1] != '\n') continue;
    std::size_t start = at + key.size();
    while (start < head.size() && (head[start] == ' ' || head[start] == '\t')) ++start;
    std::size_t end = start;
    while (end < head.size() && head[end] != '\r' && head[end] != '\n' && head[end] != '\0') ++end;
    value.assign(head.substr(start, end - start));
    return true;
  }
  return false;
}

void DirectoryHeaderHandler::ReadHeader(UStringRef<UTF8> head) {
  HeaderHandler::ReadHeader(head);
  const std::string_view text = AsStringView(head);
  struct Target {
    const char* name;
    CopiedUString<UTF8>* member;
  };
  const Target targets[] = {{"x-vlt-http-local-addr", &localAddress},
                            {"x-vltgather-fullsite-url", &fullSiteURL},
                            {"x-vltgather-alldiffs-url", &allDiffsURL},
                            {"x-vltgather-single-fullsite-url", &singleFullSiteURL}};
  std::string value;
  for (const Target& target : targets) {
    // A header that is present but empty clears its member, while an absent one does not touch it.
    if (FindGatherHeader(text, target.name, value)) *target.member = CopiedUString<UTF8>(MakeRef(value));
  }
}

void DirectoryHeaderHandler::WriteClientHeaders(CopiedUString<UTF8>& text) {
  HeaderHandler::WriteClientHeaders(text);
  std::string lines = "x_veltro_directory: signed\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
  // Only -1 suppresses this line. Version 0 is sent, unlike childSiteVersion below, and -2 would
  // go out as 4294967294 because of the unsigned cast.
  if (clientSiteVersion != -1) {
    lines += "x_veltro_client_site_version: " + std::to_string(static_cast<std::uint32_t>(clientSiteVersion)) + "\r\n";
  }
  if (!clientManyVersion.IsEmpty()) {
    lines += "x_veltro_client_site_many_version: " + std::string(AsStringView(clientManyVersion.Ref())) + "\r\n";
  }
  if (childSiteVersion != 0) lines += "x_veltro_child_site_version: " + std::to_string(childSiteVersion) + "\r\n";
  if (!lastServerDate.IsEmpty()) {
    lines += "x_veltro_last_server_date: " + std::string(AsStringView(lastServerDate.Ref())) + "\r\n";
  }
  if (clientValid) lines += "x_veltro_client_valid: true\r\n";
  if (deploymentSerialNumber != 0) {
    lines += "x_veltro_deployment_serial_number: " + std::to_string(deploymentSerialNumber) + "\r\n";
  }
  text.AppendText(MakeRef(lines));
}

CopiedUString<UTF8> RebaseHeaderURL(UStringRef<UTF8> headerValue, UStringRef<UTF8> gatherURL) {
  if (headerValue.IsEmpty()) return CopiedUString<UTF8>();
  try {
    const URLInfo gather(gatherURL);
    const URLInfo value(headerValue);
    URLComponents rebuilt;
    rebuilt.SetScheme(gather.Scheme());
    rebuilt.SetAuthority(gather.Authority());
    rebuilt.SetPath(value.Path());
    return rebuilt.Compose();
  } catch (...) {
    return CopiedUString<UTF8>(headerValue);
  }
}
