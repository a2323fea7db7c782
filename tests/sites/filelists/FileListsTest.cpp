/*
 * Checks the path of a site file list from message bytes to a filled list: unwrapping, signature
 * checks, merging, and reading again under default digests. Most tests build a message with the
 * deployment makers, feed it to a reader and compare names, versions and sizes. The FileLists
 * fixture holds the masthead that signature policies are tied to, and StoredSignedLists adds a
 * scratch file and resets the process-wide digest lists after each test. Separate tests cover path
 * joining, the zlib filters and the checksum and size limit of compressed files.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "crypto/trust/SignatureErrors.h"
#include "deployment/DeploymentMaker.h"
#include "foundation/streams/LineFraming.h"
#include "foundation/containers/SmallContainers.h"
#include "platform/locations/FileLocation.h"
#include "settings/ConstDataReader.h"
#include "sites/archives/CompressedFiles.h"
#include "sites/filelists/FileListMessages.h"
#include "sites/masthead/Masthead.h"
#include "sites/trust/SiteContentPolicies.h"
#include "sites/filelists/SitePaths.h"
#include "sites/archives/ZlibFilters.h"
#include "support/TestSupport.h"

namespace file_lists_test {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The type must stay the first field, since the kind lambda further down overwrites f[0]. With an
// empty versions argument the entry has no modification-versions header at all, which is not the
// same as sending an empty one.
Fields Entry(const std::string& name, const std::string& versions = "", const std::string& size = "3") {
  Fields f = {{"type", "FILE"},
              {"name", name},
              {"url", "http://example.test/files/" + name},
              {"modified", "Sun, 13 Dec 2026 10:00:00 +0000"},
              {"size", size}};
  if (!versions.empty()) f.emplace_back("modification-versions", versions);
  return f;
}

// The names come out in the list's own order, so comparing them with a vector checks the order as
// well as the contents.
std::vector<std::string> Names(const STDFileList& list) {
  std::vector<std::string> names;
  for (STDFileListIterator it(list); it.HasMore(); it.Next()) names.push_back(it.Current().name);
  return names;
}

ByteRange Bytes(const std::string& s) { return ByteRange(s); }

class FileLists : public ::testing::Test {
 protected:
  void SetUp() override {
    deployment::MastheadOptions options;
    options.pkiDirectory = VLT_TEST_PKI_DIR;
    masthead.LoadFromData(deployment::MakeMasthead(options), ActionSiteMastheads);
  }
  // The options are taken by value, so one set can be signed by several signers in a test. The
  // certificate chain has to match the signer; "repositorysite" gets its own chain, which the
  // tests use as a signature the policy refuses.
  std::string Signed(deployment::FileListOptions o, const std::string& signer = "actionsite") {
    o.pkiDirectory = VLT_TEST_PKI_DIR;
    o.signerName = signer;
    o.chainNames = {"actionsite-registrar-sha256"};
    if (signer == "repositorysite") o.chainNames = {"repository-registrar"};
    return deployment::MakeFileList(o);
  }
  Masthead masthead;
};

TEST_F(FileLists, UnsignedListGivesHeadersAndEntriesInNameOrder) {
  deployment::FileListOptions o;
  // The space inside "1 2" is skipped, giving version 12, and the single byte E9 comes out as
  // UTF-8 C3 A9. The two keepfileset headers differ only in case, so they share the key "reports"
  // and the later value "b" stays.
  o.headers = {{"Version", "1 2"}, {"FullSiteURL", "http://example.test/site"}, {"SiteDisplayName", "Caf\xE9"},
               {"keepfileset-Reports", "a"}, {"KEEPFILESET-reports", "b"}};
  // Given out of order on purpose. Capital C sorts after b here, which a plain byte comparison
  // would not do.
  o.entries = {Entry("b.txt"), Entry("C.txt"), Entry("a.txt"),
               {{"type", "FILE"}, {"utf8name", "x"}, {"utf8url", "http://h/x"}, {"modified", "Sun, 13 Dec 2026 10:00:00 +0000"}}};
  STDFileList list(true);
  FileListHeaderSet copy;
  ReadFileListMessage(Bytes(deployment::MakeFileList(o)), list, nullptr);
  EXPECT_EQ(list.GetVersion(), 12u);
  EXPECT_EQ(list.FullSiteURL(), "http://example.test/site");
  EXPECT_EQ(list.SiteDisplayName(), "Caf\xC3\xA9");
  // The entry without a raw "name" header makes none.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a.txt", "b.txt", "C.txt"}));
  EXPECT_EQ(list.GetEntry(0).url, "http://example.test/files/a.txt");
  EXPECT_EQ(list.GetEntry(0).size, 3u);

  // The header set is not reachable through ReadFileListMessage, so the same stages are joined by
  // hand. Bytes go through LineMaker to MessageMaker, to MultipartFileListMaker and then to
  // STDFileListMaker, which fills the copy. They are built from the last stage back because each
  // one needs its receiver first.
  STDFileListMaker maker(0, list, copy);
  MultipartFileListMaker reader;
  reader.Reset(maker);
  MessageMaker message(reader);
  LineMaker lines(message);
  lines.ReceiveAll(deployment::MakeFileList(o));
  ASSERT_EQ(copy.KeptFileSets.size(), 1u);
  EXPECT_EQ(copy.KeptFileSets["reports"], "b");
}

// A list keeps the kinds of entries it was made for, in name order,
// whether it takes the read entries whole or one by one (as it does for a
// listener, which sees each kept entry as it joins).
TEST_F(FileLists, ListsKeepOnlyTheKindsTheyAccept) {
  const auto kind = [](const char* type, const std::string& name) {
    Fields f = Entry(name);
    // Works only while Entry puts the type field first.
    f[0].second = type;
    return f;
  };
  deployment::FileListOptions o;
  o.headers = {{"Version", "3"}};
  // The name prefixes are already in sorted order, so the expected vectors show just which kinds
  // were dropped. OTHER is kept by neither sort of list.
  o.entries = {kind("OTHER", "a-other"), kind("NONCLIENTFILEPATH", "b-path"), Entry("c-file"),
               kind("NONCLIENTFILE", "d-nonclient"), Entry("e-file")};
  struct Case {
    bool clientFilesOnly;
    bool listener;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {true, false, {"c-file", "e-file"}},
      {true, true, {"c-file", "e-file"}},
      {false, false, {"b-path", "c-file", "d-nonclient", "e-file"}},
      {false, true, {"b-path", "c-file", "d-nonclient", "e-file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.clientFilesOnly ? "client files" : "all files") + (c.listener ? ", listener" : ""));
    std::vector<std::string> heard;
    STDFileList list(c.clientFilesOnly);
    // The listener holds a reference to heard, which is declared before the list and so outlives
    // it.
    if (c.listener) list = STDFileList(c.clientFilesOnly, [&](const STDFile& entry) { heard.push_back(entry.name); });
    ReadFileListMessage(Bytes(deployment::MakeFileList(o)), list, nullptr);
    EXPECT_EQ(Names(list), c.kept);
    // The listener hears the kept entries only, in the same order as the finished list.
    EXPECT_EQ(heard, c.listener ? c.kept : std::vector<std::string>{});
  }
}

TEST_F(FileLists, SignedListsNeedAnAcceptedSignature) {
  deployment::FileListOptions o;
  o.headers = {{"Version", "5"}};
  o.entries = {Entry("one"), Entry("two")};
  // The policy can accept the site's signer only after SetMasthead has given it the masthead to
  // check against.
  FileListSignaturePolicy policy(true, 0, false, false, "");
  policy.SetMasthead(masthead);

  STDFileList list(true);
  ReadFileListMessage(Bytes(Signed(o)), list, &policy);
  EXPECT_EQ(list.GetVersion(), 5u);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"one", "two"}));

  // Unsigned mode strips the signature unchecked.
  STDFileList stripped(true);
  // The policy would refuse this signer, as the check further down shows, so two entries here
  // prove that a null policy looks at no signature.
  ReadFileListMessage(Bytes(Signed(o, "repositorysite")), stripped, nullptr);
  EXPECT_EQ(stripped.EntryCount(), 2u);

  STDFileList refused(true);
  // A message without a signature and one signed by the wrong signer give different exceptions.
  // Both reads use the same list, and the count of 0 afterwards shows that neither left entries
  // behind.
  EXPECT_THROW(ReadFileListMessage(Bytes(deployment::MakeFileList(o)), refused, &policy), NotASignedMessage);
  EXPECT_THROW(ReadFileListMessage(Bytes(Signed(o, "repositorysite")), refused, &policy), NoAuthorizedSignature);
  EXPECT_EQ(refused.EntryCount(), 0u);

  // A signed collection of two lists, one merged list; compressed too.
  deployment::FileListOptions second;
  second.headers = {{"Version", "6"}};
  second.entries = {Entry("three")};
  // Each inner list carries its own signature, while the collection around them is not signed.
  const std::string collection = deployment::MakeCollection({Signed(o), Signed(second)}, "outer");
  std::string packed;
  StringReceiver sink(&packed);
  CompressedFileWriter writer;
  writer.SetOutput(sink);
  writer.ReceiveAll(collection);
  STDFileList merged(true);
  // The reader is handed the packed bytes directly and has to unpack them itself before it can
  // check the signatures.
  ReadFileListMessage(Bytes(packed), merged, &policy);
  EXPECT_EQ(Names(merged), (std::vector<std::string>{"one", "three", "two"}));
  // 6 is both the larger version and that of the last list, so this check does not tell the two
  // rules apart.
  EXPECT_EQ(merged.GetVersion(), 6u);
}

// A list's Source-Versions say how much of each source it has seen, and an entry's versions say
// when it changed. With sources "2", the second list has seen an entry at "1", so leaving it out
// means it was deleted. With sources "0,1" it has seen nothing of the first source, so an entry at
// "1" is merely unknown to it and is kept.
TEST_F(FileLists, MergingFollowsVersionVectors) {
  struct Case {
    const char* name;
    std::string firstSources, secondSources;
    Fields first, second;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"entry above its list's sources is dropped", "1", "", {}, {}, {}},
      {"file only in the first, deleted by the second", "1", "2", Entry("gone", "1"), {}, {}},
      {"file only in the first, not seen by the second", "1,0", "0,1", Entry("kept", "1"), {}, {"kept"}},
      {"file only in the second survives", "1", "2", {}, Entry("new", "2"), {"new"}},
      {"file in both keeps the second's entry", "1", "2", Entry("f", "1"), Entry("f", "2", "9"), {"f"}},
      {"incomparable lists, neither saw the other: the later entry", "0,1", "1,0", Entry("f", "0,1"),
       Entry("f", "1,0", "9"), {"f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deployment::FileListOptions a, b;
    a.headers = {{"Source-Versions", c.firstSources}};
    if (!c.first.empty()) a.entries.push_back(c.first);
    // This entry is at version 2 while its list has seen only 1. It is picked by the word "above"
    // in the case's name, so that word must stay there for the case to test anything.
    if (std::string(c.name).find("above") != std::string::npos) a.entries.push_back(Entry("above", "2"));
    std::vector<std::string> messages = {deployment::MakeFileList(a)};
    // Empty second sources mean a collection with a single part.
    if (!c.secondSources.empty()) {
      b.headers = {{"Source-Versions", c.secondSources}};
      if (!c.second.empty()) b.entries.push_back(c.second);
      messages.push_back(deployment::MakeFileList(b));
    }
    STDFileList list(true);
    ReadFileListMessage(Bytes(deployment::MakeCollection(messages, "m")), list, nullptr);
    EXPECT_EQ(Names(list), c.expected);
    // Size 9 marks the second list's entry, since Entry gives 3 by default.
    if (c.expected == std::vector<std::string>{"f"}) {
      EXPECT_EQ(list.GetEntry(0).size, 9u);
    }
  }
}

TEST_F(FileLists, BadMessagesEndTheRead) {
  STDFileList list(true);
  EXPECT_THROW(ReadFileListMessage(Bytes(std::string("Content-Type: text/plain\r\n\r\nhello")), list, nullptr),
               NotAFileList);
  deployment::FileListOptions o;
  o.entries = {Entry("a")};
  // A hash value with no comma and no digest is refused for its form.
  o.entries[0].emplace_back("hashinfo", "sha256");
  EXPECT_THROW(ReadFileListMessage(Bytes(deployment::MakeFileList(o)), list, nullptr), BadHashInfo);
  // This one has the right form, but its algorithm name is not accepted, so the exception is a
  // different one.
  o.entries[0].back() = {"hashinfo", "crc32,00"};
  EXPECT_THROW(ReadFileListMessage(Bytes(deployment::MakeFileList(o)), list, nullptr), OpenSSLBadHashValueAlgorithm);

  // A collection without parts: a reset header set and no entries.
  list.AddEntry(STDFile("FILE", "http://h/x", "x", 0, 1, {}, ManyVersion(), ManyVersion(), ""));
  // The entry added just before must be gone afterwards, which shows that an empty collection
  // clears the list and does not leave it as it was.
  ReadFileListMessage(Bytes(std::string("Content-Type: multipart/mixed; boundary=m\r\n\r\n--m--\r\n")), list, nullptr);
  EXPECT_EQ(list.EntryCount(), 0u);
  EXPECT_EQ(list.GetVersion(), 0u);

  // Ten nested collections are read, an eleventh is refused.
  std::string message = deployment::MakeFileList(deployment::FileListOptions());
  for (int i = 0; i < 10; ++i) message = deployment::MakeCollection({message}, "b" + std::to_string(i));
  ReadFileListMessage(Bytes(message), list, nullptr);
  // The message already holds ten levels, so this wraps it in the eleventh.
  message = deployment::MakeCollection({message}, "b10");
  EXPECT_THROW(ReadFileListMessage(Bytes(message), list, nullptr), StackFull);
}

TEST(FileListEntries, HashInformation) {
  std::vector<OpenSSLHashValue> hashes;
  const std::string digest(64, 'a');
  // The longer algorithm name and the space after the comma are both accepted. The second call
  // throws nothing and adds nothing, so the first digest stays the only one.
  FileListEntryMaker::ParseHashInfo("RSA-SHA-256, " + digest, hashes);
  FileListEntryMaker::ParseHashInfo("sha256,," + std::string(64, 'b'), hashes);
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].ToNarrowHexString(), digest);
  // The digits are checked even though the vector already holds a SHA-256 value.
  EXPECT_THROW(FileListEntryMaker::ParseHashInfo("sha256,zz", hashes), InvalidHexDigit);
}

TEST(SitePaths, RelativePathsStayUnderTheBase) {
  const FileLocation base(MakeRef("/srv/site"));
  struct Case {
    std::string relative;
    std::string expected;
  };
  // A ".." removes the last component but stops at the base, so "../../x" becomes "x" directly
  // under it. Backslashes separate like slashes, empty and "." components vanish, a leading slash
  // does not restart at the root, and a NUL ends the path. Percent escapes are not decoded, so
  // "%2e%2e" remains an ordinary name and does not climb.
  const std::vector<Case> cases = {
      {"a/../b", "/srv/site/b"},        {"../../x", "/srv/site/x"},      {"a/./b", "/srv/site/a/b"},
      {"a//b", "/srv/site/a/b"},        {"a\\b", "/srv/site/a/b"},       {"", "/srv/site"},
      {std::string("a\0b", 3), "/srv/site/a"}, {"/etc/passwd", "/srv/site/etc/passwd"},
      {"..\\..\\..\\etc", "/srv/site/etc"},    {"%2e%2e/%2F", "/srv/site/%2e%2e/%2F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    // Pointer and length are passed so that the case with an embedded NUL arrives whole.
    const auto* b = reinterpret_cast<const std::uint8_t*>(c.relative.data());
    const FileLocation joined = JoinRelativePath(base, UStringRef<UTF8>(b, b + c.relative.size()));
    EXPECT_EQ(AsStringView(joined.Text().Ref()), c.expected);
    EXPECT_TRUE(base.Contains(joined));
  }
  // The zero at the end of a version is dropped, while the one between other components is kept
  // because it holds a position.
  EXPECT_EQ(FormatNumberList(ParseManyVersion(MakeRef("1,0,2,0"))), "1,0,2");
  EXPECT_EQ(HashNumberList(ManyVersion()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(ZlibFilters, AnyBlockSizeAndDamage) {
  std::string content;
  // The values run through all of 0 to 250 and repeat every 251 bytes, since 251 is prime and does
  // not divide 7919. The largest product, about 792 million, still fits an int.
  for (int i = 0; i < 100000; ++i) content += static_cast<char>((i * 7919) % 251);
  const std::string packed = ZlibCompressText(Bytes(content));
  EXPECT_EQ(ZlibDecompressText(Bytes(packed)), content);
  EXPECT_EQ(ZlibGzipDecompressText(Bytes(ZlibGzipCompressText(Bytes(content)))), content);
  // Feeding one byte at a time splits every header, code and trailer across calls, so the filter
  // must keep its state between them. The std::min below shortens the last piece.
  for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{1024}, std::size_t{65536}}) {
    std::string out;
    StringReceiver sink(&out);
    ZlibDecompressingDataMaker inflate;
    inflate.SetReceiver(sink);
    inflate.Begin();
    for (std::size_t i = 0; i < packed.size(); i += block) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(packed.data()) + i;
      inflate.ReceiveRange(b, b + std::min(block, packed.size() - i));
    }
    const std::string extra = "trailing";
    // Bytes after the stream's end are ignored.
    inflate.ReceiveRange(reinterpret_cast<const std::uint8_t*>(extra.data()),
                         reinterpret_cast<const std::uint8_t*>(extra.data()) + extra.size());
    inflate.End();
    EXPECT_EQ(out, content) << block;
  }
  // The last four bytes of a zlib stream are its checksum, so without them the stream never
  // finishes.
  EXPECT_THROW(ZlibDecompressText(Bytes(packed.substr(0, packed.size() - 4))), ZlibException);
  // The plain zlib reader does not accept a gzip header.
  EXPECT_THROW(ZlibDecompressText(Bytes(ZlibGzipCompressText(Bytes(content)))), ZlibException);
  // Empty input still makes a full stream: 2 bytes of header, 2 for an empty deflate block and 4
  // of checksum.
  EXPECT_EQ(ZlibCompressText(ByteRange()).size(), 8u);
  // A bound on what a stream from outside may inflate to: reached exactly is
  // fine, one byte more is refused however small the compressed form.
  EXPECT_EQ(ZlibDecompressText(Bytes(packed), content.size()), content);
  EXPECT_THROW(ZlibDecompressText(Bytes(packed), content.size() - 1), ZlibOutputTooLarge);
  // 16 MiB of spaces shrink to less than 32 KiB, so the size of the input says little about the
  // output. The 1 MiB bound has to be checked while inflating.
  const std::string bomb = ZlibCompressText(Bytes(std::string(16 << 20, ' ')));
  EXPECT_LT(bomb.size(), 32u << 10);
  EXPECT_THROW(ZlibDecompressText(Bytes(bomb), 1 << 20), ZlibOutputTooLarge);
}

TEST(CompressedFiles, ChecksumIsVerifiedOnRead) {
  const std::string content(5000, 'x');
  std::string packed;
  StringReceiver sink(&packed);
  CompressedFileWriter writer;
  writer.SetOutput(sink);
  writer.ReceiveAll(content);
  // The writer to a receiver leaves the field zero: not checked.
  std::string plain;
  StringReceiver out(&plain);
  CompressionRemover remover(out);
  remover.ReceiveAll(packed);
  EXPECT_EQ(plain, content);
  // A limit stops the expansion while it happens.
  std::string limited;
  StringReceiver bounded(&limited);
  CompressionRemover guard(bounded);
  guard.SetUntrustedByteLimit(4096);
  // The content is 5000 bytes against a limit of 4096. Some output may already have reached the
  // receiver when this throws, but never more than the limit.
  EXPECT_THROW(guard.ReceiveAll(packed), UntrustedByteLimitExceeded);
  EXPECT_LE(limited.size(), 4096u);
  // A wrong recorded checksum is refused.
  packed[11] = 1;
  // The checksum field is bytes 8 to 11, high byte first. Setting byte 11 makes the field 1, and
  // since it is no longer zero it is now compared.
  CompressionRemover again(out);
  EXPECT_THROW(again.ReceiveAll(packed), CompressedFileChecksumMismatch);
  // Covers the pulling reader, where the remover above is pushed to. The output is thrown away,
  // because only an exception or its absence matters.
  const auto readAll = [](const std::string& bytes) {
    ConstDataReader source(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                           reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
    CompressedFileReader reader(source);
    std::uint8_t buffer[4096];
    while (reader.HasData()) {
      ByteCursor cursor(buffer, buffer + sizeof buffer);
      reader.Read(cursor);
    }
  };
  EXPECT_THROW(readAll(packed), CompressedFileChecksumMismatch);
  // The right checksum reads.
  std::string good = packed;
  // The sum is taken over the unpacked content, not over the compressed bytes.
  ChecksumReceiver sum;
  sum.ReceiveAll(content);
  const std::uint32_t value = sum.Checksum();
  // Writes the high byte first: i = 0 shifts by 24 into byte 8, and i = 3 shifts by 0 into byte
  // 11.
  for (int i = 0; i < 4; ++i) good[8 + i] = static_cast<char>(value >> (24 - 8 * i));
  readAll(good);
}

}  // namespace

namespace {

// Stored signed lists: the held version picks the list's difference URL,
// and a list refused under narrowed signature digests is read again under
// the defaults, which then stay.
class StoredSignedLists : public FileLists {
 protected:
  // The allowed lists are shared by the whole process, so narrowed ones would otherwise carry over
  // into later tests.
  void TearDown() override { AllowedHashAlgorithms::Instance().ResetToDefaults(); }
  // Each call overwrites the same file, so a location returned earlier then refers to the new
  // bytes.
  FileLocation Store(const std::string& bytes) {
    testsupport::WriteFileBytes(scratch_ / "list", bytes);
    return FileLocation(MakeRef(scratch_ / "list"));
  }
  // Hides the Names function for file lists inside this fixture, so tests here count entries and
  // do not list their names.
  static HashAlgorithmList Names(std::initializer_list<const char*> names) {
    HashAlgorithmList list;
    for (const char* n : names) list.Append(MakeRef(n));
    return list;
  }
  testsupport::ScratchDirectory scratch_;
};

TEST_F(StoredSignedLists, HeldVersionPicksTheDifferenceURL) {
  deployment::FileListOptions o;
  o.headers = {{"Version", "5"}, {"SiteDiffBaseURL", "http://h/diff"}, {"SiteDiffList", "101"}};
  o.entries = {Entry("one")};
  FileListSignaturePolicy policy(true, 0, false, false, "");
  policy.SetMasthead(masthead);
  const FileLocation stored = Store(Signed(o));
  struct Case {
    std::uint32_t held;
    const char* url;
  };
  // Each character of the difference list stands for one older version, starting just below the
  // current one; the index is 5 - held - 1. Held 4 gives index 0, a "1", and the URL is the base
  // with "4" added. Held 3 gives index 1, a "0", so no URL, and held 2 gives index 2, a "1". Held
  // 0 gets none.
  for (const Case& c : {Case{4, "http://h/diff4"}, Case{3, ""}, Case{2, "http://h/diff2"}, Case{0, ""}}) {
    SCOPED_TRACE(c.held);
    STDFileList list(true);
    FileListHeaderSet headers;
    ReadSignedFileListFile(stored, c.held, list, policy, &headers);
    EXPECT_EQ(list.DiffSiteURL(), c.url);
    EXPECT_EQ(headers.DiffList, "101");
    EXPECT_EQ(list.EntryCount(), 1u);
  }
}

TEST_F(StoredSignedLists, RefusedListIsReadAgainUnderTheDefaultDigests) {
  deployment::FileListOptions o;
  o.headers = {{"Version", "5"}};
  o.entries = {Entry("one")};
  o.digest = "sha384";
  FileListSignaturePolicy policy(true, 0, false, false, "");
  policy.SetMasthead(masthead);
  AllowedHashAlgorithms& allowed = AllowedHashAlgorithms::Instance();

  // Narrowed to SHA-256: refused, then read under the defaults, which stay.
  allowed.SetLists(Names({"sha256"}), Names({"sha256"}), false);
  STDFileList list(true);
  // False says that the defaults were needed. The single entry shows that the refused first
  // attempt left nothing in the list.
  EXPECT_FALSE(ReadSignedFileListFileWithDigestFallback(Store(Signed(o)), 0, list, policy));
  EXPECT_EQ(list.EntryCount(), 1u);
  EXPECT_TRUE(SameHashAlgorithms(allowed.GetSignatureAlgorithms(), AllowedHashAlgorithms::DefaultSignatureAlgorithms()));
  EXPECT_TRUE(SameHashAlgorithms(allowed.GetDownloadAlgorithms(), AllowedHashAlgorithms::DefaultDownloadAlgorithms()));
  // At the defaults it reads at once.
  EXPECT_TRUE(ReadSignedFileListFileWithDigestFallback(Store(Signed(o)), 0, list, policy));

  // A list the defaults refuse too: the narrowed lists are put back.
  allowed.SetLists(Names({"sha256"}), Names({"sha256"}), false);
  STDFileList refused(true);
  // The signer is what is refused here, so changing the digests cannot help and the second attempt
  // fails as well.
  EXPECT_THROW(ReadSignedFileListFileWithDigestFallback(Store(Signed(o, "repositorysite")), 0, refused, policy),
               NoAuthorizedSignature);
  EXPECT_TRUE(SameHashAlgorithms(allowed.GetSignatureAlgorithms(), Names({"sha256"})));
  // Already at the defaults: refused at once, nothing changes.
  allowed.ResetToDefaults();
  // SHA-1 signatures are refused by the defaults themselves, so there is no wider set to fall back
  // to.
  o.digest = "sha1";
  EXPECT_THROW(ReadSignedFileListFileWithDigestFallback(Store(Signed(o)), 0, refused, policy), NoAuthorizedSignature);
  EXPECT_TRUE(SameHashAlgorithms(allowed.GetSignatureAlgorithms(), AllowedHashAlgorithms::DefaultSignatureAlgorithms()));
}

}  // namespace

}  // namespace file_lists_test
