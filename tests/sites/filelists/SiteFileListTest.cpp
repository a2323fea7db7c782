/*
 * Checks single file entries, the list that holds them, and the parsers that turn header lines and
 * field blocks into both. Metadata is encoded, parsed back and decrypted with an RSA key, and
 * damaged input must leave an entry unchanged. Header sets are handed straight to STDFileListMaker
 * or read from a small message through the Headers helper. Field blocks go line by line into a
 * FileListEntryMaker, whose finished entries are collected by a local receiver.
 */
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include "crypto/pkcs7/RSABlockEncryption.h"
#include "crypto/TestPKIFiles.h"
#include "foundation/streams/LineFraming.h"
#include "sites/filelists/FileListMessages.h"
#include "sites/filelists/HeaderText.h"
#include "sites/filelists/LastURLComponent.h"

namespace {

// Only the kind and the name vary, so any difference between two such entries comes from those or
// from what a test changes afterwards.
STDFile Make(const std::string& kind, const std::string& fullName) {
  return STDFile(kind, "http://h/x", fullName, 0, 1, {}, ManyVersion(), ManyVersion(), "");
}

TEST(STDFile, NamesAndPaths) {
  struct Case {
    std::string kind, full, name, path;
  };
  // The name starts after the last slash or backslash, whichever comes later. Only
  // NONCLIENTFILEPATH keeps the part before it, with its separator, so that path and name join to
  // the full name again. A name ending in a separator leaves an empty name.
  const std::vector<Case> cases = {
      {"FILE", "a/b/c.txt", "c.txt", ""},
      {"NONCLIENTFILEPATH", "a/b/c.txt", "c.txt", "a/b/"},
      {"NONCLIENTFILEPATH", "a\\c.txt", "c.txt", "a\\"},
      {"NONCLIENTFILEPATH", "a/b\\c", "c", "a/b\\"},
      {"FILE", "plain", "plain", ""},
      {"FILE", "dir/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.full);
    const STDFile f = Make(c.kind, c.full);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.path, c.path);
    // The other kinds drop their directories, so the full name cannot be rebuilt for them.
    if (c.kind == "NONCLIENTFILEPATH") {
      EXPECT_EQ(f.GetFullName(), c.full);
    }
  }
  STDFile a = Make("FILE", "x"), b = Make("FILE", "x");
  b.url = "http://other/x";
  b.creationVersions = ManyVersion{4, 5};
  // Neither the URL nor the creation versions count when two entries are compared.
  EXPECT_TRUE(a.IsSameFile(b));
  OpenSSLHashValue h1(NID_sha1), h2(NID_sha256);
  // The same two hashes in another order make the files differ, so the order of the vector
  // matters.
  a.hashes = {h1, h2};
  b.hashes = {h2, h1};
  EXPECT_TRUE(a.IsDifferentFile(b));
}

TEST(STDFile, Metadata) {
  AgentTransform transform;
  std::uint64_t size = 0;
  std::vector<OpenSSLHashValue> hashes;
  const auto parse = [&](const std::string& bytes) {
    STDFile::ParseSTDFileMetadata(ByteRange(bytes), transform, size, hashes);
  };
  struct Bad {
    std::string bytes;
    std::string message;
  };
  // The length is given because a literal would otherwise end at its first NUL. These two bytes
  // are the transform that follows the version byte.
  const std::string record = std::string("\0\0", 2);
  // The size is eight bytes, high byte first: the 1 in the second-last place gives 256.
  const std::string size256 = std::string("\0\0\0\0\0\0\1\0", 8);
  // The layout is a version byte, the transform, the size and then the hash. Version 1 takes a
  // bare SHA-1 of exactly 20 bytes, so 19 and 21 both fail. Version 2 takes an algorithm name, a
  // colon and the raw digest.
  const std::vector<Bad> bad = {
      {"", "Invalid file-metadata (missing version)"},
      {"\x03", "Invalid file-metadata (incompatible version)"},
      {"\x01" + record + "\0\0", "Invalid file-metadata (file size is missing or invalid)"},
      {"\x01" + record + size256 + std::string(19, 'x'), "Invalid file-metadata (file sha1 is missing or invalid)"},
      {"\x01" + record + size256 + std::string(21, 'x'), "Invalid file-metadata (file sha1 is missing or invalid)"},
      {"\x02" + record + size256 + ":abc", "Invalid file-metadata (bad hash format))"},
      {"\x02" + record + size256 + "sha256:", "Invalid file-metadata (bad hash format))"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.message);
    try {
      parse(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidSTDFileMetadata& e) {
      EXPECT_EQ(AsStringView(e.Message()), c.message);
    }
  }
  // With nothing after the version byte it is the transform reader that fails, and its own
  // exception comes through unchanged.
  EXPECT_THROW(parse("\x01"), InvalidSTDFileTransform);
  parse("\x02" + record + size256 + "sha256:" + std::string(32, 'd'));
  EXPECT_EQ(size, 256u);
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].GetAlgorithm(), NID_sha256);

  for (const int nid : {NID_sha1, NID_sha256}) {
    OpenSSLHashValue hash(nid);
    const std::string digest(nid == NID_sha1 ? 20 : 32, 'z');
    hash.SetBytes(ByteRange(digest));
    parse(STDFile::EncodeMetadata(AgentTransform(), 77, hash));
    EXPECT_EQ(size, 77u);
    // The same vector serves every parse, so a size of 1 shows that old hashes are replaced and
    // not added to.
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_TRUE(hashes[0] == hash);
  }
}

TEST(STDFile, DecodeMetadataWithTheRSAKey) {
  const EVPKeyPtr key = testsupport::PKIKey("actionsite");
  OpenSSLHashValue hash(NID_sha256);
  const std::string digest(32, 'q');
  hash.SetBytes(ByteRange(digest));
  const std::string clear = STDFile::EncodeMetadata(AgentTransform(), 1234, hash);
  std::vector<std::uint8_t> sealed;
  // Encrypting takes the public half of the key, while DecodeMetadata needs the private half.
  RSAPublicEncrypt(reinterpret_cast<const std::uint8_t*>(clear.data()),
                   reinterpret_cast<const std::uint8_t*>(clear.data()) + clear.size(), sealed, key.get());
  STDFile entry = Make("FILE", "x");
  entry.encryptedData.assign(sealed.begin(), sealed.end());
  // Copied before decoding, because a successful decode empties the encrypted data.
  STDFile damaged = entry;
  damaged.encryptedData[0] ^= 1;
  // The decoded flag and the encrypted data may change only once decoding has succeeded, so a
  // failed entry can still be tried again.
  EXPECT_ANY_THROW(damaged.DecodeMetadata(key.get()));
  EXPECT_FALSE(damaged.agentDataDecoded);
  EXPECT_FALSE(damaged.encryptedData.empty());
  entry.DecodeMetadata(key.get());
  EXPECT_TRUE(entry.agentDataDecoded);
  EXPECT_TRUE(entry.encryptedData.empty());
  EXPECT_EQ(entry.agentSize, 1234u);
  ASSERT_EQ(entry.agentHashes.size(), 1u);
  EXPECT_TRUE(entry.agentHashes[0] == hash);
}

TEST(STDFileList, KindsLookupsAndReset) {
  std::vector<std::string> told;
  STDFileList client(true, [&](const STDFile& f) { told.push_back(f.kind); });
  STDFileList all(false);
  // Kinds must match exactly: lower case, a trailing space and an empty kind are refused by both
  // lists. The three accepted ones share the name "n", so one name may occur more than once.
  for (const char* kind : {"FILE", "NONCLIENTFILE", "NONCLIENTFILEPATH", "file", "FILE ", ""}) {
    client.AddEntry(Make(kind, "n"));
    all.AddEntry(Make(kind, "n"));
  }
  EXPECT_EQ(told, std::vector<std::string>{"FILE"});
  EXPECT_EQ(all.EntryCount(), 3u);
  // The two accessors report the same bad index with different exception types, so callers cannot
  // swap one for the other.
  EXPECT_THROW(all.GetEntry(3), std::out_of_range);
  EXPECT_THROW(all.EntryAt(3), IndexError);
  EXPECT_NE(client.FindEntry("n", ""), nullptr);
  // Lookup respects case, although lists sort without regard to it.
  EXPECT_EQ(client.FindEntry("N", ""), nullptr);
  EXPECT_EQ(STDFileListIterator(STDFileList(true)).HasMore(), false);

  FileListHeaderSet h;
  h.Version = 10;
  h.UniqueID = 9;
  h.DiffBaseURL = "http://h/diff/";
  h.DiffList = "001";
  h.FullSiteURL = "http://h/full";
  STDFileList list(true);
  STDFileListMaker(7, list).ReceiveHeaderSet(h);
  // Version 10 with 7 held gives index 10 - 7 - 1 = 2, the "1" in "001", so the held version is
  // added to the base URL.
  EXPECT_EQ(list.DiffSiteURL(), "http://h/diff/7");
  EXPECT_FALSE(list.HasActionSiteEpoch());
  STDFileListMaker(0, list).ReceiveHeaderSet(h);
  EXPECT_EQ(list.DiffSiteURL(), "");
  // Two characters reach back only to versions 9 and 8, so 7 is out of range and the earlier URL
  // is cleared.
  h.DiffList = "01";
  STDFileListMaker(7, list).ReceiveHeaderSet(h);
  EXPECT_EQ(list.DiffSiteURL(), "");
  list.AddEntry(Make("FILE", "x"));
  list.Reset();
  EXPECT_EQ(list.EntryCount(), 0u);
  EXPECT_EQ(list.FullSiteURL(), "");
  // The unique ID survives a reset, unlike the entries and the URLs.
  EXPECT_EQ(list.UniqueID(), 9u);
}

TEST(STDFileList, FindingAnEntryByItsURLsLastComponent) {
  STDFileList list(true);
  for (const char* url : {"http://h/dir/a%20b.txt", "http://h/other/c.txt;v=1", "http://h/dir/c.txt"})
    list.AddEntry(STDFile("FILE", url, "n", 0, 1, {}, ManyVersion(), ManyVersion(), ""));
  struct Case {
    const char* name;
    const char* expectedURL;  // null: none
  };
  const Case cases[] = {
      {"a%20b.txt", "http://h/dir/a%20b.txt"},  // as written, not decoded
      {"a b.txt", nullptr},
      {"c.txt;v=1", "http://h/other/c.txt;v=1"},
      {"c.txt", "http://h/dir/c.txt"},
      {"C.txt", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const STDFile* found = list.FindEntryByURLName(c.name);
    if (c.expectedURL == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->url, c.expectedURL);
    }
  }
  list.AddEntry(STDFile("FILE", "http://h", "n", 0, 1, {}, ManyVersion(), ManyVersion(), ""));
  EXPECT_NE(list.FindEntryByURLName("c.txt"), nullptr);  // found before the entry without a path
  // The search compares entries in order and fails at one whose URL has no last component. A
  // missing name therefore throws here, where it would otherwise give null.
  EXPECT_THROW(list.FindEntryByURLName("zzz"), URLHasNoLastComponent);
}

TEST(STDFileList, ADiffSiteURLOf280BytesOrMoreIsNotUsed) {
  FileListHeaderSet h;
  h.Version = 10;
  h.DiffList = "1";
  STDFileList list(true);
  for (const std::size_t length : {279u, 280u}) {
    SCOPED_TRACE(length);
    h.DiffBaseURL = "http://h/" + std::string(length - 10, 'd');  // joined with "9": `length` bytes
    STDFileListMaker(9, list).ReceiveHeaderSet(h);
    // 279 bytes is the longest URL that is used; at 280 the list gets an empty one, not a
    // shortened one.
    EXPECT_EQ(list.DiffSiteURL().size(), length < 280 ? length : 0u);
  }
}

// The list header lines of a list with no entries, read through the message
// reader in unsigned mode.
FileListHeaderSet Headers(const std::string& lines) {
  const std::string message = "Content-Type: multipart/x-directory2; boundary=b\r\n" + lines + "\r\n--b--\r\n";
  STDFileList list(true);
  FileListHeaderSet copy;
  STDFileListMaker maker(0, list, copy);
  MultipartFileListMaker reader;
  // The reader needs its receiver before any bytes arrive, so the chain is joined from its end.
  reader.Reset(maker);
  MessageMaker messages(reader);
  LineMaker bytes(messages);
  bytes.ReceiveAll(message);
  return copy;
}

TEST(FileListHeaderSet, ValuesAsTheyAreRead) {
  EXPECT_EQ(Headers("Version: 1 2\r\n").Version, 12u);
  // One character that is no digit spoils the whole number, and the 12 before it is not kept.
  EXPECT_EQ(Headers("Version: 12a\r\n").Version, 0u);
  EXPECT_EQ(Headers("Version: 4294967296\r\n").Version, 0u);
  // A bad later value does not wipe out a good earlier one.
  EXPECT_EQ(Headers("Version: 5\r\nVersion: x\r\n").Version, 5u);
  EXPECT_EQ(Headers("FullSiteURL: " + std::string(300, 'u') + "\r\n").FullSiteURL.size(), 256u);
  // A repeated line replaces the earlier versions and is not merged with them.
  EXPECT_EQ(Headers("Source-Versions: 1,2\r\nSource-Versions: 3\r\n").SourceVersions, (ManyVersion{3}));
  const FileListHeaderSet keep = Headers("KeepFileSet-A-b: 1\r\nkeepfileset-a-B: 2\r\nkeepfileset-: e\r\nkeepfileset: x\r\n"
                                         "keepfileset-" + std::string(35, 'k') + ": long\r\n");
  // Three keys remain: "a-b", where case is ignored and the later value wins, the empty key, and
  // the 35-letter one. The header without a hyphen is no file set.
  EXPECT_EQ(keep.KeptFileSets.size(), 3u);
  EXPECT_EQ(keep.KeptFileSets.at("a-b"), "2");
  EXPECT_EQ(keep.KeptFileSets.at(""), "e");
  EXPECT_EQ(keep.KeptFileSets.count(std::string(35, 'k')), 1u);
  // An encoded word and a raw byte may share one value, and both end up as UTF-8.
  EXPECT_EQ(Headers("SiteDisplayName: =?UTF-8?B?w6k=?= \xE9\r\n").DisplayName, "\xC3\xA9 \xC3\xA9");
  EXPECT_EQ(DecodeHeaderText("=?x-unknown?Q?=E9?="), "\xC3\xA9");
}

TEST(FileListEntries, FieldBlocks) {
  class Collect : public FileListEntryReceiver {
   public:
    // The entry comes by reference, so a copy is kept for the checks after the read.
    void ReceiveEntry(const STDFile& e) override { entries.push_back(e); }
    std::vector<STDFile> entries;
  } collect;
  const auto read = [&](const std::string& block) {
    collect.entries.clear();
    // A new maker for each block keeps fields of one read out of the next.
    FileListEntryMaker maker;
    LineMaker lines(maker.SetReceiver(collect));
    lines.ReceiveAll(block);
  };
  const std::string base = "type: FILE\r\nmodified: Sun, 13 Dec 2026 10:00:00 +0000\r\n";
  read(base + "utf8name: a\r\nutf8url: http://h/a\r\n");
  EXPECT_TRUE(collect.entries.empty()) << "no raw name header";
  read(base + "name: a%20b\r\nurl: http://h/dir%20x/a%41\r\ncreation-versions: 2,1\r\n");
  ASSERT_EQ(collect.entries.size(), 1u);
  EXPECT_EQ(collect.entries[0].name, "a b");
  // The name is fully decoded, but in the URL only the escaped letter is; the escaped space stays
  // as written.
  EXPECT_EQ(collect.entries[0].url, "http://h/dir%20x/aA");
  // The block has creation versions only, and the modification versions take the same value.
  EXPECT_TRUE(ManyVersion::Equal(collect.entries[0].modificationVersions.Components(), ManyVersion{2, 1}.Components()));
  // The test process's deployment encoding is US-ASCII: a URL that does not
  // convert makes no entry, a name that does not convert an empty one.
  read(base + "name: a\r\nurl: http://h/%C3%A9\r\n");
  EXPECT_TRUE(collect.entries.empty());
  read(base + "name: %C3%A9\r\nurl: http://h/a\r\n");
  ASSERT_EQ(collect.entries.size(), 1u);
  EXPECT_EQ(collect.entries[0].name, "");
  read(base + "name: a\r\nurl: http://h/a\r\nhashinfo: sha1," + std::string(40, '1') + "\r\nsha1: " +
       std::string(40, '2') + "\r\nhashinfo: sha256," + std::string(64, '3') + "\r\n");
  ASSERT_EQ(collect.entries[0].hashes.size(), 2u);
  // Both lines give a SHA-1 value, and the one from hashinfo is kept.
  EXPECT_EQ(collect.entries[0].hashes[0].ToNarrowHexString(), std::string(40, '1'));
  read(base + "name: a\r\nurl: http://h/a\r\nsha1: " + std::string(40, '2') + "\r\nhashinfo: md5," + std::string(32, '4') +
       "\r\n");
  ASSERT_EQ(collect.entries[0].hashes.size(), 2u);
  EXPECT_EQ(collect.entries[0].hashes[1].GetAlgorithm(), NID_sha1) << "a sha1 line comes after the hash-info hashes";
  read("type: " + std::string(40, 'T') + "\r\nmodified: Sun, 13 Dec 2026 10:00:00 +0000\r\nname: a\r\nurl: http://h/a\r\n"
       "agent-transform: AAA=\r\nencrypted-data: AQID\r\n");
  ASSERT_EQ(collect.entries.size(), 1u);
  // A long type is cut to 32 characters, and the entry is still made.
  EXPECT_EQ(collect.entries[0].kind.size(), 32u);
  EXPECT_TRUE(collect.entries[0].encryptedData.empty());
  // A bad digest ends the whole read with an exception, where a URL that does not convert only
  // loses its entry.
  EXPECT_THROW(read(base + "name: a\r\nurl: http://h/a\r\nsha1: 1x\r\n"), InvalidHexDigit);
}

}  // namespace
