/*
 * Checks the mailbox directory listing byte for byte, the input it refuses, and a PKCS#7 signature
 * put together again from its parts. Listing renders with a fixed epoch and date, so the text is
 * the same on every run. The signature test signs such a text, builds the PKCS#7 object from the
 * text's hash and the bare signature, passes it through DER and lets OpenSSL verify it. Exact
 * bytes matter because a single changed bit makes that verification fail.
 */
#include "mailbox/MailboxDirList.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include "crypto/pkcs7/SignerAttributes.h"
#include "foundation/errors/Exceptions.h"
#include "mailbox/MailboxTestSupport.h"

namespace mailbox_dir_list_test {

namespace {

// Sat, 12 Dec 2026 04:09:28 +0000
constexpr std::int64_t kDate = 1797048568LL * 1000000;
// 1700000000 seconds is Tue, 14 Nov 2023 22:13:20 UTC, the text expected for ActionSiteEpoch
// below; the factor turns seconds into microseconds.
constexpr std::int64_t kEpoch = 1700000000LL * 1000000;

// The references decide which files are listed and in what order; the map only supplies their
// attributes by id.
std::string Listing(const ManyVersion& version, const std::vector<MailboxFileRef>& refs,
                    const std::map<std::uint64_t, MailboxFileInfo>& files) {
  std::string text;
  StringReceiver out;
  out.SetTarget(&text);
  MailboxDirList::Write(out, kEpoch, kDate, version, refs, files);
  return text;
}

MailboxFileInfo File(std::uint64_t id, std::vector<MailboxAttribute> attributes) {
  MailboxFileInfo info;
  info.fileID = id;
  info.attributes = std::move(attributes);
  return info;
}

const std::string kHead =
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/x-directory2; boundary=\"beArMO\"\r\n"
    "Date: Sat, 12 Dec 2026 04:09:28 +0000\r\n";

TEST(MailboxDirList, ListingBytes) {
  struct Case {
    const char* name;
    ManyVersion version;
    std::vector<MailboxFileRef> refs;
    std::string expected;
  };
  const std::map<std::uint64_t, MailboxFileInfo> files = {
      {1, File(1, {{"Type", "FILE"}})},
      {2, File(2, {{"Name", "a b"}, {"Note", "two\r\nlines"}})},
  };
  const std::string epoch = "ActionSiteEpoch: Tue, 14 Nov 2023 22:13:20 +0000\r\n";
  // Trailing zeros of a version are dropped, so 3,1,0 is written "3,1" and the zero version leaves
  // the value empty. A line break inside a value is followed by a tab, which keeps "lines" from
  // reading as a new header. The bytes de ad be ef become "3q2+7w==" in base64, and a reference
  // without data gets no Encrypted-Data header. The last case lists file 2 before file 1, as its
  // references do.
  const Case cases[] = {
      {"one file", ManyVersion{3, 1, 0}, {{1, {}}},
       kHead + "Source-versions: 3,1\r\n" + epoch + "\r\n\r\n--beArMO\r\n\r\nType: FILE\r\n\r\n\r\n--beArMO--\r\n"},
      {"no files, zero version", ManyVersion(), {},
       kHead + "Source-versions: \r\n" + epoch + "\r\n\r\n--beArMO--\r\n"},
      {"encrypted data and a folded value", ManyVersion{1}, {{2, {0xde, 0xad, 0xbe, 0xef}}, {1, {}}},
       kHead + "Source-versions: 1\r\n" + epoch +
           "\r\n\r\n--beArMO\r\n\r\nName: a b\r\nNote: two\r\n\tlines\r\nEncrypted-Data: 3q2+7w==\r\n\r\n"
           "\r\n--beArMO\r\n\r\nType: FILE\r\n\r\n\r\n--beArMO--\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Listing(c.version, c.refs, files), c.expected);
  }
}

TEST(MailboxDirList, RefusesWhatWouldNotMatchTheSignedListing) {
  const std::map<std::uint64_t, MailboxFileInfo> files = {{1, File(1, {{"Type", "FILE"}})}};
  // A reference without file information: the parts before it are written.
  std::string text;
  StringReceiver out;
  out.SetTarget(&text);
  // File 1 is found and written, then id 5 has no entry. The target therefore holds part of a
  // listing when the exception arrives.
  EXPECT_THROW(MailboxDirList::Write(out, kEpoch, kDate, ManyVersion{1}, {{1, {}}, {5, {}}}, files), RequirementFailure);
  EXPECT_NE(text.find("Type: FILE"), std::string::npos);
  // An attribute that would read as the boundary.
  const std::map<std::uint64_t, MailboxFileInfo> bad = {{1, File(1, {{"\r\n--beArMO--\r\nX", "y"}})}};
  // Written as it is, this attribute name would put the closing boundary on a line of its own and
  // end the listing early.
  EXPECT_THROW(MailboxDirList::Write(out, kEpoch, kDate, ManyVersion{1}, {{1, {}}}, bad), PartContainsPartBoundary);
}

// The rebuilt signature must verify with the library's own PKCS#7
// verification over the rebuilt listing, for each digest the signer may use.
TEST(MailboxSignature, RebuiltSignatureVerifiesOverTheRebuiltListing) {
  const mailboxtest::TestSigner signer;
  const std::map<std::uint64_t, MailboxFileInfo> files = {{1, File(1, {{"Type", "FILE"}})}};
  const std::string listing = Listing(ManyVersion{2, 5}, {{1, {9, 9}}}, files);
  // OpenSSL's numbers for SHA-1 (64) and SHA-256 (672).
  for (std::int32_t nid : {64, 672}) {
    SCOPED_TRACE(nid);
    // 2^32, one more than 32 bits can hold: an id cut to 32 bits would become 0 and fail the site
    // check at the end of the loop.
    const std::uint64_t computer = 4294967296ull;
    const MailboxBytes signature = signer.Sign(computer, listing, kDate, nid);
    // MakeSignedData is given only the hash, so this must cover exactly the bytes that were
    // signed.
    OpenSSLHashReceiver digest(nid);
    digest.ReceiveAll(reinterpret_cast<const std::uint8_t*>(listing.data()),
                      reinterpret_cast<const std::uint8_t*>(listing.data()) + listing.size());
    // Through DER, as the object travels: the signed attributes are then in
    // the DER set order the signature was made over.
    const std::string der = PKCS7ToDER(
        MailboxSignature::MakeSignedData(computer, digest.GetHashValue(), kDate, signer.certificate.get(), signature)
            .get());
    // d2i_PKCS7 moves the pointer it is given past what it read, so it gets a pointer of its own.
    const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
    PKCS7Ptr message(d2i_PKCS7(nullptr, &at, static_cast<long>(der.size())));
    ASSERT_TRUE(message);

    auto verifies = [&](const std::string& content) {
      std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                                   &BIO_free);
      std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
      // PKCS7_NOVERIFY skips the certificate chain, which is why an empty store will do; signature
      // and digest are still checked. PKCS7_BINARY keeps the content from being treated as text,
      // and the content comes from the BIO.
      const int ok = PKCS7_verify(message.get(), nullptr, store.get(), in.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY);
      // A failed verification leaves entries in OpenSSL's error queue, where later calls could
      // mistake them for their own.
      ERR_clear_error();
      return ok == 1;
    };
    EXPECT_TRUE(verifies(listing));
    std::string changed = listing;
    // The listing ends in "--beArMO--" and a line break, so the fifth character from the end is
    // the "O". Flipping its lowest bit makes it "N" and leaves the length alone.
    changed[changed.size() - 5] ^= 1;
    EXPECT_FALSE(verifies(changed));

    // The signer info belongs to the message and must not be freed here.
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(message.get()), 0);
    EXPECT_NO_THROW(CheckIntendedSite(info, "mailboxsite4294967296", true));
  }
}

}  // namespace

}  // namespace mailbox_dir_list_test
