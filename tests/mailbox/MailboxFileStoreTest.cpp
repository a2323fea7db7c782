/*
 * Pins the paths of the mailbox database, files and certificates under a mailbox directory, and
 * the matching URLs on a parent. Files are named by digest and certificates by number, and both
 * sides use the same layout, so the two tests have to change together.
 */
#include "mailbox/MailboxFileStore.h"

#include <gtest/gtest.h>

namespace mailbox_file_store_test {

namespace {

// 40 hex digits make the 20 bytes of a SHA-1 digest. The first two pairs, 01 and 23, name the two
// directory levels.
OpenSSLHashValue ExampleDigest() { return HashValueFromHex(MakeRef("0123456789abcdef0123456789abcdef01234567"), 64); }

std::string Text(const FileLocation& location) { return std::string(AsStringView(location.ToText().Ref())); }

TEST(MailboxFileStore, LocationsInTheMailboxDirectory) {
  const FileLocation dir(MakeRef("/root/mailbox"));
  EXPECT_EQ(Text(MailboxDatabaseLocation(dir)), "/root/mailbox/Mailboxes.db");
  EXPECT_EQ(Text(MailboxFileLocation(dir, ExampleDigest())),
            "/root/mailbox/files/01/23/0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(Text(MailboxCertificateLocation(dir, 0)), "/root/mailbox/certificates/0.crt");
  // The largest 32-bit number must not come out as -1.
  EXPECT_EQ(Text(MailboxCertificateLocation(dir, 4294967295u)), "/root/mailbox/certificates/4294967295.crt");
}

TEST(MailboxFileStore, ParentURLsKeepOnlySchemeUserHostAndPort) {
  for (const char* parent : {"http://relay.example:52311", "http://relay.example:52311/", "http://relay.example:52311/base",
                             "http://relay.example:52311/base/x?q=1#frag"}) {
    SCOPED_TRACE(parent);
    // Base path, query and fragment are dropped, so all four parents give the same URL.
    EXPECT_EQ(ParentMailboxFileURL(parent, ExampleDigest()),
              "http://relay.example:52311/mailbox/files/01/23/0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(ParentMailboxCertificateURL(parent, 17), "http://relay.example:52311/mailbox/certificates/17.crt");
    EXPECT_EQ(ParentMailboxRequestURL(parent), "http://relay.example:52311/mailbox-request");
  }
  EXPECT_EQ(ParentMailboxRequestURL("https://user@relay.example:8443/base"),
            "https://user@relay.example:8443/mailbox-request");
}

}  // namespace

}  // namespace mailbox_file_store_test
