#include "sites/masthead/MastheadHeaders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/parsing/ParsingFailure.h"
#include "settings/ConstDataReader.h"
#include "sites/masthead/MastheadParts.h"

namespace masthead_headers_test {

namespace {

// A signed masthead with the given header lines in its signed content; the
// signature part is junk, since nothing here checks it.
std::string Masthead(const std::string& headerLines, const std::string& parts = "") {
  std::string m =
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256; "
      "boundary=\"outer\"\r\n\r\n"
      "--outer\r\n"
      "Content-Type: multipart/related; type=\"Application/x-Corvin-Site-Masthead\"; boundary=\"inner\"\r\n";
  m += headerLines;
  m += "\r\n--inner\r\n";
  m += parts.empty() ? "Content-Type: text/plain\r\n\r\nhello\r\n--inner--\r\n" : parts;
  m += "\r\n--outer\r\nContent-Type: application/pkcs7-signature\r\n\r\nAAAA\r\n--outer--\r\n";
  return m;
}

MastheadHeaders Read(const std::string& text) {
  ConstDataReader reader(ByteRange(text.data(), text.data() + text.size()));
  return ReadMastheadHeaders(reader);
}

TEST(MastheadHeaderSet, FieldsFillFromHeadersInAnyCase) {
  MastheadHeaders h = Read(Masthead(
      "X-Corvin-Site-Name: actionsite\r\n"
      "x-corvin-site-gather-url: http://relay.example:52311/cgi-bin/bfgather.exe/actionsite\r\n"
      "Organization: Example Corp\r\n"
      "x-vlt-qdt-charset: windows-1252\r\n"
      "x-vlt-require-fips-140-3-strict-cryptography: 1\r\n"
      "x-vlt-tls-ciphers: ECDHE+AESGCM\r\n"
      "x-corvin-site-unique-site-id: 5\r\n"
      "x-unknown-header: ignored\r\n"));
  EXPECT_EQ(h.SiteName.View(), "actionsite");
  EXPECT_EQ(h.GatherURL.View(), "http://relay.example:52311/cgi-bin/bfgather.exe/actionsite");
  EXPECT_EQ(h.Organization.View(), "Example Corp");
  EXPECT_EQ(h.QDTCharset.View(), "windows-1252");
  EXPECT_EQ(h.TLSCiphers, "ECDHE+AESGCM");
  EXPECT_EQ(h.UniqueSiteID, 5u);
  EXPECT_EQ(GetMastheadFIPSLevel(h), 3);
  EXPECT_EQ(h.SupportedMastheadVersion, 2u);
  EXPECT_EQ(h.UpdateFrequency, std::int64_t{86400} * 1000000);
}

TEST(MastheadHeaderSet, FixedFieldsKeepTheirCapacity) {
  const std::string url(300, 'u');
  const std::string assertion(600, 'a');
  MastheadHeaders h = Read(Masthead("x-corvin-site-gather-url: " + url + "\r\nx-corvin-site-assertion: " + assertion +
                                    "\r\nx-vlt-minimum-supported-client-level: 123456789\r\n"
                                    "x-vlt-minimum-supported-relay-level: 123456789\r\n"));
  EXPECT_EQ(h.GatherURL.View(), url.substr(0, 256));
  EXPECT_EQ(h.Assertion.View(), assertion.substr(0, 512));
  EXPECT_EQ(h.MinimumSupportedClientLevel.View(), "12345678");
  EXPECT_EQ(h.MinimumSupportedRelayLevel.View(), "123456789");
}

TEST(MastheadHeaderSet, ValueKinds) {
  struct Case {
    const char* lines;
    std::int64_t frequency;
    std::uint32_t serial;
    std::uint32_t version;
  };
  const std::int64_t day = std::int64_t{86400} * 1000000;
  const Case cases[] = {
      {"x-corvin-site-update-frequency: Two Weeks\r\n", std::int64_t{1209600} * 1000000, 0, 0},
      {"x-corvin-site-update-frequency: fortnight\r\n", day, 0, 0},
      {"x-corvin-site-update-frequency: week \r\n", day, 0, 0},
      {"x-corvin-site-serial-number: 1 2\r\n", day, 12, 0},
      {"x-corvin-site-serial-number: -3\r\n", day, 0, 0},
      {"x-corvin-site-serial-number: 5\r\nx-corvin-site-serial-number: 5x\r\n", day, 5, 0},
      {"x-corvin-site-masthead-version: 2\r\n", day, 0, 2},
      {"x-corvin-site-masthead-version: 1\r\n", day, 0, 1},
      {"x-corvin-site-masthead-version: 3\r\n", day, 0, 3},
      {"x-corvin-site-masthead-version: 1\r\nx-corvin-site-masthead-version: 2\r\n", day, 0, 2},
      {"x-corvin-site-masthead-version: 3\r\nx-corvin-site-masthead-version: 1\r\n", day, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    MastheadHeaders h = Read(Masthead(c.lines));
    EXPECT_EQ(h.UpdateFrequency, c.frequency);
    EXPECT_EQ(h.SerialNumber, c.serial);
    EXPECT_EQ(h.MastheadVersionComparison, c.version);
  }
}

TEST(MastheadHeaderSet, OmitSitesStayPendingUntilCounted) {
  MastheadHeaders h = Read(Masthead(
      "x-vlt-action-lock-omit-site: a\r\nx-vlt-action-lock-omit-site: b\r\nx-vlt-action-lock-omit-site: c\r\n"));
  EXPECT_EQ(h.ActionLockOmitSites, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.PendingOmitSite.View(), "c");
  EXPECT_EQ(h.CountOmitSites(), 3u);
  EXPECT_EQ(h.CountOmitSites(), 3u);
  EXPECT_EQ(h.GetOmitSite(2), "c");
}

TEST(MastheadHeaderSet, IntervalsAndBadIntervals) {
  MastheadHeaders h = Read(Masthead("x-vlt-client-certificate-max-validity: 2 days\r\n"));
  EXPECT_EQ(h.ClientCertificateMaxValidity, std::int64_t{172800} * 1000000);
  EXPECT_THROW(Read(Masthead("x-vlt-client-certificate-refresh-before: 1#\r\n")), ParsingFailure);
}

TEST(MastheadHeaderSet, OnlyTheInnermostSignedLevelsHeadersRemain) {
  // The signed content is itself signed: its outer level's headers are reset
  // by the inner level.
  const std::string inner = Masthead("x-corvin-site-name: inner\r\n");
  std::string text =
      "Content-Type: multipart/signed; boundary=\"wrap\"\r\n\r\n--wrap\r\n"
      "Content-Type: multipart/signed; boundary=\"outer\"\r\nx-corvin-site-name: outer\r\nx-web-page: w\r\n\r\n";
  // Reuse the inner masthead's body (after its first blank line).
  text += inner.substr(inner.find("\r\n\r\n") + 4);
  text += "\r\n--wrap\r\nContent-Type: application/pkcs7-signature\r\n\r\nAAAA\r\n--wrap--\r\n";
  MastheadHeaders h = Read(text);
  EXPECT_EQ(h.SiteName.View(), "inner");
  EXPECT_TRUE(h.WebPage.Empty());
}

TEST(MastheadHeaderSet, WrongStructuresAreRefused) {
  EXPECT_THROW(Read("Content-Type: text/plain\r\n\r\nx\r\n"), DebuggableException);
  std::string mixed = Masthead("x-corvin-site-name: a\r\n");
  mixed.replace(mixed.find("multipart/related"), 17, "multipart/mixed");
  EXPECT_THROW(Read(mixed), NotAMasthead);
  std::string noType = Masthead("");
  noType.replace(noType.find(" type=\"Application/x-Corvin-Site-Masthead\";"), 43, "");
  EXPECT_THROW(Read(noType), NotAMasthead);
  std::string lower = Masthead("x-corvin-site-name: a\r\n");
  lower.replace(lower.find("Application/x-Corvin-Site-Masthead"), 34, "application/x-corvin-site-masthead");
  EXPECT_EQ(Read(lower).SiteName.View(), "a");
}

TEST(MastheadHashLists, SplittingAndDefaults) {
  struct Case {
    const char* header;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"", {"sha512", "sha256", "sha1"}},
      {" sha256 ; sha1 ", {"sha256", "sha1"}},
      {"sha256;;sha1", {"sha256", "", "sha1"}},
      {"sha256,sha1", {"sha256,sha1"}},
      {";", {""}},
      {"   ", {"sha512", "sha256", "sha1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    MastheadHeaders h;
    h.DownloadHashAlgorithms = c.header;
    EXPECT_EQ(h.GetDownloadHashAlgorithms(), c.expected);
    EXPECT_EQ(h.GetDownloadHashAlgorithms(), c.expected);  // split once
  }
  MastheadHeaders h;
  EXPECT_FALSE(h.SignatureHashesExcludeSHA256());
  EXPECT_TRUE(h.SignatureHashesExcludeSHA1());
  MastheadHeaders upper;
  upper.SignatureHashAlgorithms = "SHA256";
  EXPECT_TRUE(upper.SignatureHashesExcludeSHA256());
}

TEST(MastheadParts, RangesOfEachPartClass) {
  const std::string parts =
      "Content-Type: text/plain\r\nContent-ID: OPERATOR-LIST\r\n\r\nversion=2\r\n:seq=1:\r\n"
      "--inner\r\nContent-Type: text/html\r\nContent-ID: Operator-List\r\n\r\n<p>\r\n"
      "--inner\r\nContent-Type: text/plain\r\nContent-ID: Encryption-Certificate\r\n\r\nfirst\r\n"
      "--inner\r\nContent-Type: text/plain\r\nContent-ID: Encryption-Certificate\r\n\r\nsecond\r\n"
      "--inner\r\nContent-Type: image/x-bmp\r\n\r\nQk0=\r\n"
      "--inner\r\nContent-Type: multipart/signed; boundary=\"s\"\r\n\r\n--s\r\nContent-Type: text/plain\r\n\r\n"
      "other text\r\n--s\r\nContent-Type: application/pkcs7-signature\r\n\r\nAAAA\r\n--s--\r\n"
      "--inner--\r\n";
  const std::string text = Masthead("x-corvin-site-name: a\r\n", parts);
  ConstDataReader reader(ByteRange(text.data(), text.data() + text.size()));
  MastheadHeaders headers;
  MastheadPartRanges ranges;
  ReadMastheadStructure(reader, headers, ranges);
  const auto at = [&](MastheadPartRange r) { return text.substr(r.start, r.end - r.start); };
  EXPECT_EQ(at(ranges.OperatorListPart), "version=2\r\n:seq=1:");
  EXPECT_EQ(at(ranges.EncryptionCertificatePart), "second");
  EXPECT_EQ(at(ranges.ImagePart), "Qk0=");
  EXPECT_EQ(at(ranges.OtherTextPart), "other text");
  EXPECT_EQ(headers.SiteName.View(), "a");
}

}  // namespace

}  // namespace masthead_headers_test
