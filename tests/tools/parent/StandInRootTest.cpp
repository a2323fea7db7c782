// The stand-in root serves what the site publisher made, and the relay's own
// readers accept it: signed lists under the action site's masthead, archives,
// compressed files, diff sites and their deltas. Everything is fetched over
// HTTP from the running stand-in.
#include "StandInRoot.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "crypto/TestPKIFiles.h"
#include "crypto/revocation/RevocationStore.h"
#include "crypto/trust/SignatureErrors.h"
#include "crypto/x509/CertificateStacks.h"
#include "deployment/DeploymentMaker.h"
#include "deployment/SitePublisher.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/DifferenceData.h"
#include "foundation/streams/LineFraming.h"
#include "platform/files/DifferenceExpander.h"
#include "platform/files/FileReaders.h"
#include "sites/archives/Archives.h"
#include "sites/archives/CompressedFiles.h"
#include "sites/filelists/FileListMessages.h"
#include "sites/filelists/SitePaths.h"
#include "sites/masthead/Masthead.h"
#include "sites/trust/SiteContentPolicies.h"
#include "support/ChildProcesses.h"
#include "support/MemoryStreams.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Names the site in what is published and in the url parameter of requests. The connections
// themselves go to the addresses that parent_ gives.
constexpr const char* SiteURL = "http://root.test:52311/cgi-bin/vxgather/actionsite";
// The gather service answers by user agent: for an unknown site this one gets status 404, while a
// request without it gets a page with status 200.
constexpr const char* Agent = "Veltro VLTGather";

// The transfer's result and the HTTP status are kept apart, because an answer cut off midway has
// an error in code and still leaves the received bytes in body. Header wants its name in lower
// case and gives "" both for a missing header and for an empty one.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

// libcurl hands over the body in pieces of any size and takes a return value other than the
// piece's length as an error that ends the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Called once per header line. The status line "HTTP/1.1 200 OK" and the blank line at the end
// hold no colon and are passed over, but their length must still be returned.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* target) {
  std::string line(data, size * count);
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<std::multimap<std::string, std::string>*>(target)->emplace(name, value);
  }
  return size * count;
}

// Does not throw for a failed transfer: the caller finds the error in code, with status 0 when no
// response came at all.
Fetched Fetch(const std::string& url, const std::vector<std::string>& headers = {}, bool post = false) {
  Fetched result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &result.headers);
  // An empty proxy name switches proxies off, even one set in the environment, so requests reach
  // the loopback server directly.
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  // Setting a body turns the request into a POST. libcurl keeps only the pointer, which is fine
  // for a literal.
  if (post) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "x");
  result.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
  // The easy handle only refers to the header list, so the list may be freed only after the
  // transfer.
  curl_slist_free_all(list);
  return result;
}

// The uncompressed content of "##SC001" bytes.
std::string Expand(const std::string& packed) {
  testsupport::MemoryReader source(packed);
  CompressedFileReader reader(source);
  std::string out;
  StringReceiver sink(&out);
  sink.Begin();
  std::uint8_t buffer[4096];
  // Each round offers the whole buffer again, and cursor.current marks how far the reader filled
  // it, so only those bytes go to the sink.
  while (!reader.AtEnd()) {
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    reader.Read(cursor);
    sink.ReceiveRange(buffer, cursor.current);
  }
  return out;
}

// `before` rebuilt by a delta, as the relay rebuilds a changed file.
std::string RebuildWithDelta(const testsupport::ScratchDirectory& dir, const std::string& before,
                             const std::string& delta) {
  // The old content has to be a file because the expander reads it through a FileReader. Each call
  // overwrites "old", so one scratch directory serves many rebuilds one after the other.
  testsupport::WriteFileBytes(dir / "old", before);
  UnixPlatform::FileReadingPath path(FileLocation(MakeRef(dir / "old")));
  FileReader reader(path, 0);
  std::string out;
  StringReceiver sink(&out);
  DifferenceExpander expander(reader, sink);
  // The delta enters through maker, which drives the expander; the expander has the old file to
  // copy from and out to write to.
  DifferenceMaker maker(expander);
  maker.ReceiveAll(delta);
  return out;
}

// The entries of an uncompressed archive stream: name -> content.
std::map<std::string, std::string> Entries(const std::string& stream) {
  testsupport::MemoryReader source(stream);
  ArchiveReader reader(source);
  std::map<std::string, std::string> entries;
  ArchiveEntry entry;
  // The content of an entry is read before moving on to the next. Should a name occur twice, the
  // later content replaces the earlier one.
  while (reader.Next(entry)) {
    std::string content;
    StringReceiver sink(&content);
    reader.ReadContent(sink);
    entries[entry.name] = content;
  }
  return entries;
}

// The digest passes through OpenSSLHashValue so that its text is spelled as ToNarrowHexString
// spells the digests of list entries, and plain string comparison is enough.
std::string Sha256Hex(const std::string& bytes) {
  OpenSSLHashValue value(NID_sha256);
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  value.SetBytes(ByteRange(std::string(reinterpret_cast<char*>(digest), length)));
  return value.ToNarrowHexString();
}

// Gives each test its own web folder, its own running parent and a root that serves from that
// folder. Tests publish with a SitePublisher, hand the result to root_.Serve and then fetch it
// through parent_.
class StandInRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    deployment::MastheadOptions options;
    options.pkiDirectory = VLT_TEST_PKI_DIR;
    // The masthead and the signer draw on the same key directory. That is what lets ReadSigned
    // accept lists that signer_ signed.
    masthead_.LoadFromData(deployment::MakeMasthead(options), ActionSiteMastheads);
    signer_.pkiDirectory = VLT_TEST_PKI_DIR;
  }

  // A folder of files for one version.
  std::string Folder(const std::string& name, const std::map<std::string, std::string>& files) {
    // Files are added to the folder without emptying it, so each version needs a folder name of
    // its own; otherwise files of the earlier version would be published again.
    const std::string folder = scratch_ / name;
    fs::create_directories(folder);
    for (const auto& [file, content] : files) testsupport::WriteFileBytes(folder + "/" + file, content);
    return folder;
  }

  // The relay's signed reading of a file list under the action site's policy.
  STDFileList ReadSigned(const std::string& bytes) {
    // Takes the answer compressed or plain, as the tests pass both. A list the policy refuses
    // comes out as a NoAuthorizedSignature exception, so a normal return already means the
    // signature was accepted.
    FileListSignaturePolicy policy(true, 0, false, false, "");
    policy.SetMasthead(masthead_);
    STDFileList list(true);
    ReadFileListMessage(ByteRange(bytes), list, &policy);
    return list;
  }

  // extraQuery follows the url parameter directly and so must be empty or begin with "&".
  Fetched Gather(const std::string& extraQuery, const std::vector<std::string>& headers) {
    std::vector<std::string> all = headers;
    all.push_back(std::string("User-Agent: ") + Agent);
    return Fetch(parent_.URL(standin::StandInRoot::GatherPath) + "?url=" + SiteURL + extraQuery, all);
  }


  // The order of these members matters: www_ is built from scratch_, and root_ from parent_ and
  // www_. Destruction runs the other way, so the root goes before the parent it works with, and
  // the folder is removed last.
  testsupport::ScratchDirectory scratch_;
  std::string www_ = scratch_ / "www";
  standin::StandInParent parent_;
  standin::StandInRoot root_{parent_, www_};
  Masthead masthead_;
  deployment::SiteSigner signer_;
};

// 200,000 bytes that do not compress, different for each seed.
std::string Big(char seed) {
  std::string text;
  // The state wraps at 32 bits, which is well defined for unsigned numbers. The top byte is used
  // because the low bits of such a generator repeat after a few steps. Seed 'a' (97) gives the
  // state 1175363148, whose top byte is 70, so the text begins with 'F'.
  std::uint32_t state = static_cast<std::uint8_t>(seed);
  for (int i = 0; i < 200000; ++i) {
    state = state * 1664525u + 1013904223u;
    text += static_cast<char>(state >> 24);
  }
  return text;
}

TEST_F(StandInRootTest, VersionAfterVersionTheListIsSignedTheFullSiteWholeAndTheDiffRebuildsTheNext) {
  deployment::SitePublisher site(www_, SiteURL, 3, signer_);
  // Between the two versions a.txt changes, big.bin differs in one byte, "with space.txt" goes and
  // c.txt is new. The space also tests that the name survives being turned into a URL.
  const std::map<std::string, std::string> v5 = {{"a.txt", "alpha"}, {"big.bin", Big('a')}, {"with space.txt", "x"}};
  std::map<std::string, std::string> v6 = {{"a.txt", "alphabet"}, {"big.bin", Big('a')}, {"c.txt", "new"}};
  v6["big.bin"][100000] = '!';
  root_.Serve(site.Publish(5, Folder("v5", v5)));

  // Version 0 stands for a requester that holds nothing yet, and the many-version in the query is
  // empty to match.
  const std::vector<std::string> signedRequest = {"x_veltro_directory: signed", "x_veltro_client_site_version: 0"};
  Fetched answer = Gather("&ManyVersionSHA1=" + HashNumberList(ManyVersion()), signedRequest);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("x-vlt-gather-mirror-status"), "1,5");
  const std::string directoryURL = answer.Header("x-vlt-http-local-addr");
  EXPECT_EQ(directoryURL, parent_.URL("/vxmirror/vxsites/keystonemirror_3_5/"));
  // The signed directory comes compressed.
  ASSERT_EQ(answer.body.compare(0, 7, "##SC001"), 0);
  STDFileList list5 = ReadSigned(answer.body);
  EXPECT_EQ(list5.GetVersion(), 5u);
  ASSERT_EQ(list5.EntryCount(), v5.size());
  for (const STDFile& entry : list5.Entries()) {
    SCOPED_TRACE(entry.name);
    ASSERT_TRUE(v5.count(entry.name));
    EXPECT_EQ(entry.size, v5.at(entry.name).size());
    // Each file is served where its entry's URL names it, with the entry's digest.
    const std::string last = entry.url.substr(entry.url.rfind('/') + 1);
    // Only the last part of the entry's URL is used, placed after the local directory from the
    // answer, which ends with a slash. The host in the entry's URL is not contacted.
    const Fetched file = Fetch(directoryURL + last);
    EXPECT_EQ(file.body, v5.at(entry.name));
    // Starts as false so that an entry without a SHA-256 digest fails the check as a wrong digest
    // does.
    bool hashed = false;
    for (const OpenSSLHashValue& h : entry.hashes)
      if (h.GetAlgorithm() == NID_sha256) hashed = Sha256Hex(file.body) == h.ToNarrowHexString();
    EXPECT_TRUE(hashed);
  }
  const std::map<std::string, std::string> full = Entries(Expand(Fetch(directoryURL + "__fullsite").body));
  EXPECT_EQ(full, v5);

  root_.Serve(site.Publish(6, Folder("v6", v6)));
  answer = Gather("", {"x_veltro_directory: signed", "x_veltro_client_site_version: 5", "x_veltro_client_valid: true"});
  EXPECT_EQ(answer.Header("x-vlt-gather-mirror-status"), "1,6");
  // Declared outside the block because it is checked after the reading objects are gone.
  // ReadSigned returns only the list, so the chain is built by hand here to get at the headers.
  FileListHeaderSet headers;
  {
    FileListSignaturePolicy policy(true, 0, false, false, "");
    policy.SetMasthead(masthead_);
    STDFileList list6(true);
    // Each stage holds the next one, so they are built from the end backwards. The bytes travel
    // the other way: decompression, lines, message, parts of the signed message, and finally list6
    // and headers.
    STDFileListMaker maker(0, list6, headers);
    MultipartFileListMaker reader;
    reader.Reset(maker, policy);
    MessageMaker message(reader);
    LineMaker lines(message);
    CompressionRemover plain(lines);
    plain.ReceiveAll(answer.body);
    EXPECT_EQ(list6.GetVersion(), 6u);
  }
  EXPECT_EQ(headers.DiffList, "1");
  const std::string newDirectory = answer.Header("x-vlt-http-local-addr");

  // The diff site from 5 brings version 5's files to version 6.
  const std::map<std::string, std::string> diff = Entries(Expand(Fetch(newDirectory + "__diffsite5").body));
  EXPECT_EQ(diff.size(), 3u);  // the changed a.txt and big.bin, the new c.txt
  std::map<std::string, std::string> rebuilt;
  for (const auto& [name, content] : diff) {
    // Position 0 makes rfind test the beginning of the name only. The prefix has six characters,
    // so "__dif_a.txt" becomes "a.txt" and is rebuilt from version 5, while a name without it
    // carries the whole file. The removed "with space.txt" has no entry, which is why three are
    // expected.
    if (name.rfind("__dif_", 0) == 0) {
      rebuilt[name.substr(6)] = RebuildWithDelta(scratch_, v5.at(name.substr(6)), content);
    } else {
      rebuilt[name] = content;
    }
  }
  EXPECT_EQ(rebuilt.at("a.txt"), v6.at("a.txt"));
  EXPECT_EQ(rebuilt.at("big.bin"), v6.at("big.bin"));
  EXPECT_EQ(rebuilt.at("c.txt"), v6.at("c.txt"));
  EXPECT_LT(diff.at("__dif_big.bin").size(), 100u);  // a delta, not the file
  // The all-diffs archive holds the same diff site, uncompressed.
  const std::map<std::string, std::string> all = Entries(Expand(Fetch(newDirectory + "__alldiffs").body));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(Entries(all.at("__diffsite5")), diff);

  // A requester that holds version 6 is told so with an empty answer.
  answer = Gather("", {"x_veltro_client_site_version: 6", "x_veltro_client_valid: true"});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("content-length"), "0");
  EXPECT_TRUE(answer.body.empty());
  // Without "valid" it gets the plain listing.
  answer = Gather("", {"x_veltro_client_site_version: 6"});
  EXPECT_EQ(ReadSigned(answer.body).GetVersion(), 6u);
  EXPECT_NE(answer.body.compare(0, 7, "##SC001"), 0);
}

// Asks for the version alone, without a list. The number is expected both in a header and as the
// only line of the body.
TEST_F(StandInRootTest, VersionQuestionsAreAnsweredInTheirHeader) {
  deployment::SitePublisher site(www_, SiteURL, 3, signer_);
  const ManyVersion many{1, 2};
  root_.Serve(site.PublishMany(9, many, Folder("v9", {{"a", "1"}})));
  struct Case {
    const char* command;
    const char* useCRC;
    const char* header;
    std::uint32_t value;
  };
  // useCRC=1 asks for a hash of the many-version's components in place of the plain version number
  // 9. A value that is not a number, such as "x", is answered like 0.
  const Case cases[] = {
      {"-siteversion", "0", "x-vlt-siteversion", 9},
      {"-rootversion", "0", "x-vlt-rootserver-siteversion", 9},
      {"-siteversion", "1", "x-vlt-siteversion", ManyVersion::Hash(many.Components())},
      {"-siteversion", "x", "x-vlt-siteversion", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " useCRC=" + c.useCRC);
    const Fetched answer = Fetch(parent_.URL("/cgi-bin/zodudiveve/vltgathermirror.exe/") + c.command + "?url=" +
                                 SiteURL + "&useCRC=" + c.useCRC);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header(c.header), std::to_string(c.value));
    EXPECT_EQ(answer.body, std::string(c.header) + ": " + std::to_string(c.value) + "\r\n");
  }
  const Fetched unknown =
      Fetch(parent_.URL("/cgi-bin/zodudiveve/vltgathermirror.exe/-siteversion?url=http://other/site&useCRC=0"));
  // An unknown site gets an error and no version header, so the requester cannot mistake the
  // answer for a version.
  EXPECT_EQ(unknown.status, 500);
  EXPECT_TRUE(unknown.Header("x-vlt-siteversion").empty());
}

TEST_F(StandInRootTest, AManyVersionSiteOffersItsListDiffSitesAndStore) {
  deployment::SitePublisher site(www_, SiteURL, 4, signer_);
  // The two versions differ only in the second component. The requester is recognised by the text
  // form of this list, not by a single version number.
  const ManyVersion first{1, 1}, second{1, 2};
  const std::map<std::string, std::string> v1 = {{"a.txt", "one"}, {"b.txt", Big('b')}};
  std::map<std::string, std::string> v2 = v1;
  v2["a.txt"] = "one and two";
  v2["c.txt"] = "three";
  root_.Serve(site.PublishMany(1, first, Folder("m1", v1)));
  const deployment::PublishedVersion published = site.PublishMany(2, second, Folder("m2", v2));
  root_.Serve(published);

  const std::string held = HashNumberList(first), now = HashNumberList(second);
  Fetched answer = Gather("&ManyVersionSHA1=" + held, {"x_veltro_directory: signed", "x_veltro_client_valid: true"});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("x-vlt-gather-mirror-status"), "1,2");
  EXPECT_EQ(answer.Header("x-vlt-http-local-addr"), parent_.URL("/vxmirror/vxsites/gathercache/"));
  const STDFileList list = ReadSigned(answer.body);
  EXPECT_EQ(list.GetVersion(), 2u);
  EXPECT_TRUE(list.SourceVersions() == second);

  // The single list and full site of the version, the many-version full site.
  const std::string single = answer.Header("x-vltgather-single-fullsite-url");
  EXPECT_EQ(single, parent_.URL("/" + published.directory + "/__fullsite"));
  EXPECT_EQ(Entries(Expand(Fetch(single).body)), v2);
  // The announced size is that of the packed file as it is sent, not of the files inside it.
  EXPECT_EQ(answer.Header("x-vltgather-single-fullsite-size"), std::to_string(Fetch(single).body.size()));
  EXPECT_EQ(Entries(Expand(Fetch(answer.Header("x-vltgather-fullsite-url")).body)), v2);
  // Cutting after the last slash leaves the version's directory, where its signed list lies next
  // to the full site.
  EXPECT_EQ(ReadSigned(Fetch(single.substr(0, single.rfind('/') + 1) + "__sdirlistc").body).GetVersion(), 2u);

  // The diff site from the held version, alone and inside the all-diffs archive.
  const std::string diffName = "__diffsite_" + held + "_to_" + now;
  EXPECT_EQ(answer.Header("x-vltgather-diffsite-url"), parent_.URL("/" + published.manyDirLists + "/" + diffName));
  const std::map<std::string, std::string> diff = Entries(Expand(Fetch(answer.Header("x-vltgather-diffsite-url")).body));
  const std::map<std::string, std::string> all = Entries(Expand(Fetch(answer.Header("x-vltgather-alldiffs-url")).body));
  ASSERT_EQ(all.count(diffName), 1u);
  EXPECT_EQ(Entries(all.at(diffName)), diff);
  EXPECT_EQ(RebuildWithDelta(scratch_, v1.at("a.txt"), diff.at("__dif_a.txt")), v2.at("a.txt"));
  EXPECT_EQ(diff.at("c.txt"), v2.at("c.txt"));
  // Counts the file under both names it could have, whole or as a delta, so zero means that it is
  // in neither form.
  EXPECT_EQ(diff.count("b.txt") + diff.count("__dif_b.txt"), 0u);  // unchanged: in the store

  // Every file is in the store under its digest.
  EXPECT_EQ(Fetch(parent_.URL("/vxmirror/vxsites/gathercache/" + Sha256Hex(v1.at("b.txt")) + ".sha256")).body,
            v1.at("b.txt"));

  // A requester whose many-version is current gets an empty answer; one
  // with a version the root never had gets no diff site.
  answer = Gather("&ManyVersionSHA1=" + now, {"x_veltro_client_valid: true"});
  EXPECT_EQ(answer.Header("content-length"), "0");
  // The root cannot make a diff from a version it does not know, but the requester still gets the
  // current list and can start from that.
  answer = Gather("&ManyVersionSHA1=" + HashNumberList(ManyVersion{7}), {});
  EXPECT_TRUE(answer.Header("x-vltgather-diffsite-url").empty());
  EXPECT_EQ(ReadSigned(answer.body).GetVersion(), 2u);
}

TEST_F(StandInRootTest, ListsOfAnotherSignerRevokedOrAlteredByOneByteAreRefusedByTheRelaysReader) {
  const std::string folder = Folder("v1", {{"a.txt", "alpha"}});
  // The action site's own revocation list, trusted through the site
  // certificate that signed it, revokes one operator.
  struct Store {
    Store() {
      X509StackPtr trusted = NewX509Stack();
      X509Stack::Push(trusted.get(), testsupport::PKICertificate("actionsite").get());
      RevocationStore::Instance().AddCRL(testsupport::PKIRevocationList("actionsite").get(), trusted.get());
    }
    ~Store() { RevocationStore::Instance().Clear(); }
  } store;
  const std::vector<std::string> belowSite = {"actionsite", "actionsite-registrar-sha256"};
  // An empty reason marks the one case that must be accepted. It shows that an operator's
  // signature below the site is fine as such, so the revoked operator is refused for the
  // revocation.
  struct Case {
    const char* name;
    std::string signer;
    std::vector<std::string> chain;
    bool alter;
    std::string reason;  // in the refusal's description
  };
  const Case cases[] = {
      {"signed by another site", "repositorysite", {"repository-registrar"}, false,
       "CertificateNotAuthorizedToPublish"},
      {"one byte altered", "actionsite", {"actionsite-registrar-sha256"}, true, "PKCS7SignatureVerifyFailed"},
      {"not signed", "", {}, false, "NotASignedMessage"},
      {"signed by a revoked operator", "operator-revoked", belowSite, false, "CertificateRevoked"},
      {"signed by an administrator (accepted)", "operator-admin", belowSite, false, ""},
  };
  std::uint32_t siteID = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deployment::SiteSigner signer = signer_;
    signer.signerName = c.signer;
    signer.chainNames = c.chain;
    // A new site number for each case, 11 for the first, lets every case publish its own version 1
    // under the same URL. Serving it replaces what the previous case served.
    deployment::SitePublisher site(www_, SiteURL, ++siteID, signer);
    const deployment::PublishedVersion published = site.Publish(1, folder);
    root_.Serve(published);
    // Without the header that asks for the signed directory the answer comes uncompressed, so the
    // altered case can find its text in it.
    std::string body = Gather("", {}).body;
    if (c.alter) {
      // "alpha" has five bytes, so its entry reads "size: 5". The digit stands six characters
      // after the start of the match, and turning it into '4' keeps the length and form of the
      // message, leaving the signature as the only thing that can fail.
      const std::size_t at = body.find("size: 5");
      ASSERT_NE(at, std::string::npos);
      body[at + 6] = '4';
    }
    // Only NoAuthorizedSignature counts as a refusal. Any other exception leaves the test and
    // fails it, so a parsing error cannot pass for a rejected signature.
    try {
      ReadSigned(body);
      EXPECT_TRUE(c.reason.empty()) << "accepted";
    } catch (const NoAuthorizedSignature& e) {
      EXPECT_FALSE(c.reason.empty());
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST_F(StandInRootTest, RequestsItCannotServeGetTheGatherServicesAnswers) {
  deployment::SitePublisher site(www_, SiteURL, 3, signer_);
  root_.Serve(site.Publish(1, Folder("v1", {{"a.txt", "alpha"}})));
  // The folder lies beside www, inside the scratch directory, so the file exists and a 404 is not
  // just the result of a missing file. Its content "k" is what no answer may hold.
  fs::create_directories(scratch_ / "secret");
  testsupport::WriteFileBytes(scratch_ / "secret/key", "k");
  const std::string gather = parent_.URL(standin::StandInRoot::GatherPath);
  const std::vector<std::string> agent = {std::string("User-Agent: ") + Agent};
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> headers;
    bool post;
    long status;
    std::string code;
  };
  // The last column is the expected mirror status code, empty where the request is for a file and
  // not for the gather service. "a site never served" and "a browser sees a page" use the same URL
  // and differ only in the user agent, which changes the status but not the code.
  const Case cases[] = {
      {"no query", gather, agent, false, 404, "7"},
      {"not a GET", gather + "?url=" + SiteURL, agent, true, 404, "9"},
      {"no url", gather + "?x=1", agent, false, 404, "6"},
      {"a site never served", gather + "?url=http://other/site", agent, false, 404, "19"},
      {"a browser sees a page", gather + "?url=http://other/site", {}, false, 200, "19"},
      {"a file outside the www root", parent_.URL("/vxmirror/../../secret/key"), {}, false, 404, ""},
      {"an encoded way out", parent_.URL("/vxmirror/%2e%2e/%2e%2e/secret/key"), {}, false, 404, ""},
      {"an encoded separator", parent_.URL("/vxmirror/vxsites%2f..%2f..%2f..%2fsecret%2fkey"), {}, false, 404, ""},
      {"a directory", parent_.URL("/vxmirror/vxsites"), {}, false, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched answer = Fetch(c.url, c.headers, c.post);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("x-vlt-gather-mirror-status"), c.code);
    EXPECT_NE(answer.body, "k");
  }
  // After being withdrawn the site is answered with the same code 19 as one that was never served.
  root_.Withdraw(SiteURL);
  EXPECT_EQ(Fetch(gather + "?url=" + SiteURL, agent).Header("x-vlt-gather-mirror-status"), "19");
}

TEST_F(StandInRootTest, HostileEntriesReachTheRelayAsWritten) {
  deployment::SitePublisher site(www_, SiteURL, 3, signer_);
  root_.Serve(site.Publish(1, Folder("v1", {{"a.txt", "alpha"}})));
  // Set after version 1 is published, so only version 2 carries the extra entries. That makes them
  // part of the difference too, and they are expected in both the full site and the diff from
  // version 1.
  site.extraArchiveEntries = {{"../escape", "evil"}, {"/etc/absolute", "evil"}};
  site.extraListEntries = {{{"type", "FILE"},
                            {"name", "escape"},
                            {"url", "http://root.test/x/..%2F..%2Fescape"},
                            {"modified", "Sun, 13 Dec 2026 10:00:00 +0000"},
                            {"size", "4"}}};
  const deployment::PublishedVersion v2 = site.Publish(2, Folder("v2", {{"a.txt", "alphabet"}}));
  root_.Serve(v2);
  const std::string directory = parent_.URL("/" + v2.directory + "/");
  const std::map<std::string, std::string> full = Entries(Expand(Fetch(directory + "__fullsite").body));
  EXPECT_EQ(full.at("../escape"), "evil");
  EXPECT_EQ(full.at("/etc/absolute"), "evil");
  const std::map<std::string, std::string> diff = Entries(Expand(Fetch(directory + "__diffsite1").body));
  EXPECT_EQ(diff.at("../escape"), "evil");
  EXPECT_EQ(diff.count("__dif_a.txt"), 1u);
  const STDFileList list = ReadSigned(Gather("", {}).body);
  const STDFile* hostile = list.FindEntry("escape", "");
  ASSERT_NE(hostile, nullptr);
  // The size is the one written in the extra entry, so the list's reader has passed it on
  // unchanged.
  EXPECT_EQ(hostile->size, 4u);
}

TEST_F(StandInRootTest, AScriptedAnswerStillFailsAServedFile) {
  deployment::SitePublisher site(www_, SiteURL, 3, signer_);
  const deployment::PublishedVersion published = site.Publish(1, Folder("v1", {{"big.bin", Big('c')}}));
  root_.Serve(published);
  const std::string path = "/" + published.directory + "/__fullsite";
  const std::string whole = Fetch(parent_.URL(path)).body;
  // The cut below comes after 1000 bytes, so the file must be longer. Big makes content that does
  // not compress, which keeps the archive large.
  ASSERT_GT(whole.size(), 1000u);

  standin::ScriptedAnswer cut;
  cut.bodyFile = www_ + path;
  cut.cutAfterBytes = 1000;
  cut.times = 1;
  // Answers scripted for one path are used up in the order they were added, each once here: first
  // the cut file, then the 500. After that the path serves the real file again.
  parent_.Answer(path, cut);
  parent_.Answer(path, {.status = 500, .times = 1});
  const Fetched first = Fetch(parent_.URL(path));
  // The bytes before the cut are still delivered, so the failure shows in the transfer's result
  // while the body holds the first 1000 bytes.
  EXPECT_NE(first.code, CURLE_OK);
  EXPECT_EQ(first.body, whole.substr(0, 1000));
  EXPECT_EQ(Fetch(parent_.URL(path)).status, 500);
  EXPECT_EQ(Fetch(parent_.URL(path)).body, whole);
}

// The stand-in runs the relay's server inside a test process, which has not
// set up what the relay's process does: a peer that hangs up while a file
// answer goes out by sendfile raises SIGPIPE, which must not end the process
// and every test in it.
TEST(StandInParentHost, APeerHangingUpCannotEndTheProcessItServesIn) {
  // Runs in a child process, so that a signal that does end it is seen as an exit code of -1 and
  // leaves the other tests running.
  const testsupport::ChildOutcome outcome = testsupport::RunInChild([](int) {
    // The default action, which ends the process, is restored first because the child may have
    // inherited another one. Creating the parent must then change it, or the raise below kills the
    // child before it returns 0.
    std::signal(SIGPIPE, SIG_DFL);
    standin::StandInParent parent;
    std::raise(SIGPIPE);
    return 0;
  });
  EXPECT_EQ(outcome.exitCode, 0) << "the process ended by a signal (-1)";
}

TEST(SitePublisherDelta, RebuildsTheNewContentFromTheOld) {
  struct Case {
    const char* name;
    std::string before, now;
  };
  // In "overlapping repeats" the first four and the last four bytes of the new text both equal the
  // whole old text, so a delta that counted both as kept would claim more old bytes than there
  // are. "large" compares two unrelated contents with little to share.
  const Case cases[] = {
      {"from nothing", "", "abc"},
      {"to nothing", "abc", ""},
      {"unchanged", "same", "same"},
      {"new end", "abc", "abcdef"},
      {"new beginning", "def", "abcdef"},
      {"middle replaced", "aaaXXXbbb", "aaaYYYYbbb"},
      {"overlapping repeats", "aaaa", "aaaaaa"},
      {"large", Big('d'), Big('e')},
  };
  testsupport::ScratchDirectory dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RebuildWithDelta(dir, c.before, deployment::MakeDelta(c.before, c.now)), c.now);
  }
}

TEST(SitePublisherRules, RefusesWhatARootNeverPublishes) {
  testsupport::ScratchDirectory dir;
  deployment::SiteSigner signer;
  signer.pkiDirectory = VLT_TEST_PKI_DIR;
  deployment::SitePublisher site(dir / "www", SiteURL, 1, signer);
  fs::create_directories(dir / "flat");
  testsupport::WriteFileBytes(dir / "flat/a", "a");
  fs::create_directories(dir / "clash");
  // The file bears the name that publishing gives to the full-site archive, so the two would
  // collide in the version's directory.
  testsupport::WriteFileBytes(dir / "clash/__fullsite", "x");
  EXPECT_THROW(site.Publish(1, dir / "clash"), deployment::DeploymentError);
  // Has to succeed for the next line to mean anything: the second attempt is refused because
  // version 2 already exists, not because of the folder.
  site.Publish(2, dir / "flat");
  EXPECT_THROW(site.Publish(2, dir / "flat"), deployment::DeploymentError);
  // The version number is new and the folder good, so the empty many-version is the only ground
  // for refusal.
  EXPECT_THROW(site.PublishMany(3, ManyVersion(), dir / "flat"), deployment::DeploymentError);
}

}  // namespace
