#pragma once
// The layout of the mailbox directory ("mailbox" in the web root): the
// database "Mailboxes.db", the files under "files/<d1>/<d2>/<digest>" where
// <digest> is the lower-case hexadecimal digest of the content and <d1>,
// <d2> its first and next two characters, and the signer certificates under
// "certificates/<n>.crt". The parent serves its own mailbox directory under
// the same relative paths, so a location here and a URL there differ only
// in their base.
//
//   MailboxFileLocation(dir, sha1)           // dir/files/01/23/0123...4567
//   ParentMailboxCertificateURL("http://p:52311/x?y", 17)
//                                            // http://p:52311/mailbox/certificates/17.crt
//
// These only compute names; nothing here touches the disk.
#include <cstdint>
#include <string>

#include "crypto/digests/HashValue.h"
#include "platform/locations/FileLocation.h"

[[nodiscard]] FileLocation MailboxDatabaseLocation(const FileLocation& directory);
[[nodiscard]] FileLocation MailboxFilesDirectory(const FileLocation& mailboxDirectory);
[[nodiscard]] FileLocation MailboxFileLocation(const FileLocation& mailboxDirectory, const OpenSSLHashValue& digest);
[[nodiscard]] FileLocation MailboxCertificatesDirectory(const FileLocation& mailboxDirectory);
[[nodiscard]] FileLocation MailboxCertificateLocation(const FileLocation& mailboxDirectory, std::uint32_t number);

// Only the parent URL's scheme, user information, host and port are kept;
// its path, query and fragment are replaced. The URL errors of the URL
// parser for a text that is no URL.
[[nodiscard]] std::string ParentMailboxFileURL(std::string_view parentURL, const OpenSSLHashValue& digest);
[[nodiscard]] std::string ParentMailboxCertificateURL(std::string_view parentURL, std::uint32_t number);
[[nodiscard]] std::string ParentMailboxRequestURL(std::string_view parentURL);
