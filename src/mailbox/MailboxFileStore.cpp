#include "mailbox/MailboxFileStore.h"

#include "formats/url/URLComponents.h"

namespace {

std::string CertificateFileName(std::uint32_t number) { return std::to_string(number) + ".crt"; }

// The parent's scheme, user information, host and port with a new path.
std::string ParentURLWithSegments(std::string_view parentURL, std::initializer_list<std::string_view> segments) {
  URLComponents url{MakeRef(parentURL)};
  url.ClearPath();
  URLPathBuilder path = url.PathBuilder();
  path.EnsureLeadingSlash();
  for (std::string_view segment : segments) path.AppendSegment(MakeRef(segment));
  path.ApplyTo();
  url.ClearQuery().ClearFragment();
  return std::string(AsStringView(url.Compose().Ref()));
}

}  // namespace

FileLocation MailboxDatabaseLocation(const FileLocation& directory) {
  return FileLocation::Child(directory, MakeRef("Mailboxes.db"));
}

FileLocation MailboxFilesDirectory(const FileLocation& mailboxDirectory) {
  return FileLocation::Child(mailboxDirectory, MakeRef("files"));
}

FileLocation MailboxFileLocation(const FileLocation& mailboxDirectory, const OpenSSLHashValue& digest) {
  // The digest's hexadecimal text is made of [0-9a-f] only, so it is safe as
  // a file name; an empty digest would name the files folder itself.
  const std::string name = digest.ToNarrowHexString();
  VLT_REQUIRE(name.size() >= 4);
  FileLocation first = FileLocation::Child(MailboxFilesDirectory(mailboxDirectory), MakeRef(std::string_view(name).substr(0, 2)));
  FileLocation second = FileLocation::Child(first, MakeRef(std::string_view(name).substr(2, 2)));
  return FileLocation::Child(second, MakeRef(name));
}

FileLocation MailboxCertificatesDirectory(const FileLocation& mailboxDirectory) {
  return FileLocation::Child(mailboxDirectory, MakeRef("certificates"));
}

FileLocation MailboxCertificateLocation(const FileLocation& mailboxDirectory, std::uint32_t number) {
  return FileLocation::Child(MailboxCertificatesDirectory(mailboxDirectory), MakeRef(CertificateFileName(number)));
}

std::string ParentMailboxFileURL(std::string_view parentURL, const OpenSSLHashValue& digest) {
  const std::string name = digest.ToNarrowHexString();
  VLT_REQUIRE(name.size() >= 4);
  const std::string_view view(name);
  return ParentURLWithSegments(parentURL, {"mailbox", "files", view.substr(0, 2), view.substr(2, 2), view});
}

std::string ParentMailboxCertificateURL(std::string_view parentURL, std::uint32_t number) {
  const std::string name = CertificateFileName(number);
  return ParentURLWithSegments(parentURL, {"mailbox", "certificates", name});
}

std::string ParentMailboxRequestURL(std::string_view parentURL) {
  URLComponents url{MakeRef(parentURL)};
  url.SetPath(MakeRef("/mailbox-request")).ClearQuery().ClearFragment();
  return std::string(AsStringView(url.Compose().Ref()));
}
