/*
 * Exercises the naming rules of mirror directories and list files, the pruning of old version
 * directories, and the digest-named gather cache. The naming tests are pure: a location goes in
 * and its last path component is compared. The retention and cache tests work on real files in a
 * scratch directory, run one operation, then list the folder as a set of names, so the order in
 * which the file system returns entries has no effect. Cache names expected by the tests are
 * computed with OpenSSL directly, independently of the code being checked.
 */
#include "gather/MirrorLayout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <openssl/evp.h>

#include "crypto/CryptoTestSupport.h"
#include "crypto/digests/HashValue.h"
#include "sites/filelists/SitePaths.h"
#include "support/TestSupport.h"

namespace {

// Reduces a location to its last component, so the expectations hold whatever folder it was built
// under.
std::string Name(const FileLocation& location) {
  return std::string(AsStringView(location.GetName().Text().Ref()));
}

TEST(MirrorLayout, DirectoryAndFileNames) {
  const FileLocation sites(MakeRef("/sites"));
  EXPECT_EQ(Name(GetSiteMirrorDirectory(sites, 12, 7, nullptr)), "keystonemirror_12_7");
  // A version without components must choose the same form as a null pointer, so both calls give
  // "keystonemirror_12_7".
  const ManyVersion zero;
  EXPECT_EQ(Name(GetSiteMirrorDirectory(sites, 12, 7, &zero)), "keystonemirror_12_7");
  const ManyVersion many{1, 2, 0};
  // The many-version form keeps site and version and ends in a hash of the components, so a change
  // in how components are hashed renames directories already on disk.
  EXPECT_EQ(Name(GetSiteMirrorDirectory(sites, 12, 7, &many)),
            "manymirror_12_7_" + std::to_string(ManyVersion::Hash(many.Components())));
  // The digest is that of "1,2", the same for 1.2.0.0.
  const ManyVersion same{1, 2, 0, 0};
  const std::string digest = "__mdirlist_" + HashNumberList(many);
  EXPECT_EQ(Name(GetManyDirListPath(sites, many)), digest);
  EXPECT_EQ(Name(GetManyDirListPath(sites, same)), digest);
  // Forty hex digits are the 20 bytes of a SHA-1 digest.
  EXPECT_EQ(HashNumberList(many).size(), 40u);
  EXPECT_EQ(Name(GetManyDirListCompressedPath(sites, many)), "__mdirlistc_" + HashNumberList(many));
  EXPECT_EQ(Name(GetManyFullSitePath(sites, many)), "__fullsite_" + HashNumberList(many));
  EXPECT_EQ(Name(GetManyAllDiffsPath(sites, many)), "__alldiffs_" + HashNumberList(many));
  // The zero version's digest is that of the empty text.
  EXPECT_EQ(Name(GetManyDiffSitePath(sites, zero, many)),
            "__diffsite_da39a3ee5e6b4b0d3255bfef95601890afd80709_to_" + HashNumberList(many));
}

TEST(MirrorLayout, BookkeepingFilesAreKnownByName) {
  struct Case {
    const char* name;
    bool control;
  };
  // Letter case matters unevenly: "__OKAY" is exempt just like "__ok_list", but "__Metadata"
  // counts as a control file although "__metadata" does not. One leading underscore is not enough.
  const Case cases[] = {{"__sdirlist", true}, {"__FULLSITE", true}, {"__diffsite3", true}, {"__metadata", false},
                        {"__ok_list", false}, {"__OKAY", false},    {"_single", false},   {"file.txt", false},
                        {"__Metadata", true}};
  for (const Case& c : cases) EXPECT_EQ(IsMirrorControlFile(MakeRef(c.name)), c.control) << c.name;
}

class RetentionTest : public ::testing::Test {
 protected:
  void Dir(const std::string& name) { std::filesystem::create_directories(scratch_ / name); }
  std::set<std::string> Left() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.Path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  FileLocation Folder() { return FileLocation(MakeRef(scratch_.Path())); }
  testsupport::ScratchDirectory scratch_;
};

TEST_F(RetentionTest, KeepsTheWindowOfVersionsOfOneSiteOnly) {
  // With current version 10 and a window of 3, versions 8, 9 and 10 stay. Versions 6 and 7 are too
  // old, and 11 goes as well because it lies above the current one.
  for (int v : {6, 7, 8, 9, 10, 11}) Dir("keystonemirror_5_" + std::to_string(v));
  // These entries must survive: a suffix that is no number, site 51 whose name merely begins like
  // site 5's, an empty suffix, and a plain file whose version 2 would otherwise be pruned.
  Dir("keystonemirror_5_abc");
  Dir("keystonemirror_51_3");
  Dir("keystonemirror_5_");
  testsupport::WriteFileBytes(scratch_ / "keystonemirror_5_2", "a plain file");
  DeleteOldMirrorDirectories(Folder(), 5, 10, 3);
  EXPECT_EQ(Left(), (std::set<std::string>{"keystonemirror_5_8", "keystonemirror_5_9", "keystonemirror_5_10",
                                           "keystonemirror_5_abc", "keystonemirror_51_3", "keystonemirror_5_",
                                           "keystonemirror_5_2"}));
}

TEST_F(RetentionTest, SmallVersionsAndAnEmptyWindowKeepTheCurrentVersion) {
  for (int v : {0, 1, 2}) Dir("keystonemirror_5_" + std::to_string(v));
  // A window of 7 ending at version 1 would begin below zero. It has to stop at 0, so 0 and 1 stay
  // and 2, being above the current version, goes.
  DeleteOldMirrorDirectories(Folder(), 5, 1, 7);
  EXPECT_EQ(Left(), (std::set<std::string>{"keystonemirror_5_0", "keystonemirror_5_1"}));
  // A window of 0 still spares the current version: 0 is deleted and 1 remains.
  DeleteOldMirrorDirectories(Folder(), 5, 1, 0);
  EXPECT_EQ(Left(), (std::set<std::string>{"keystonemirror_5_1"}));
}

}  // namespace

namespace {

class GatherCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::EnsureCryptoSetUp();
    std::filesystem::create_directories(scratch_ / "store");
    std::filesystem::create_directories(scratch_ / "site");
  }
  FileLocation At(const std::string& name) { return FileLocation(MakeRef(scratch_ / name)); }
  std::set<std::string> Store() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_ / "store")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  testsupport::ScratchDirectory scratch_;
};

std::string Sha1Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits come first, so a byte 0xda is written as "da".
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 15];
  }
  return hex;
}

TEST_F(GatherCacheTest, ContentFilesAreStoredUnderTheirDigestsOnce) {
  testsupport::WriteFileBytes(scratch_ / "site/__fullsite", "archive");
  testsupport::WriteFileBytes(scratch_ / "site/__sdirlist", "list");
  testsupport::WriteFileBytes(scratch_ / "site/__metadata", "meta");
  testsupport::WriteFileBytes(scratch_ / "site/__ok_list", "ok");
  testsupport::WriteFileBytes(scratch_ / "site/a.txt", "alpha");
  std::filesystem::create_directories(scratch_ / "site/subdir");
  StoreInGatherCache(At("store"), At("site"));
  const std::set<std::string> stored = Store();
  // The digest is taken over the content, not the file name. "__metadata" and "__ok_list" are
  // stored like ordinary files because they are not control files.
  for (const char* content : {"meta", "ok", "alpha"}) {
    EXPECT_EQ(stored.count(Sha1Hex(content) + ".sha1"), 1u) << content;
  }
  for (const char* content : {"archive", "list"}) {
    EXPECT_EQ(stored.count(Sha1Hex(content) + ".sha1"), 0u) << content;
  }
  // Present names are never rewritten.
  testsupport::WriteFileBytes(scratch_ / ("store/" + Sha1Hex("alpha") + ".sha1"), "kept");
  // The planted bytes do not match the digest in the name, so a second pass that rewrote the file
  // would turn "kept" back into "alpha".
  StoreInGatherCache(At("store"), At("site"));
  EXPECT_EQ(testsupport::ReadFileBytes(scratch_ / ("store/" + Sha1Hex("alpha") + ".sha1")), "kept");
}

OpenSSLHashValue FromHex(const char* algorithm, const std::string& hex) {
  std::string bytes;
  // Two digits make one byte, so "ab" becomes 171. An odd last digit is dropped, and a pair that
  // does not start as a number makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  OpenSSLHashValue value{MakeRef(algorithm)};
  value.SetBytes(ByteRange(bytes));
  return value;
}

TEST_F(GatherCacheTest, TheCacheNameComesFirstThenAllowedDigestNames) {
  // md5 is not a download algorithm by default, so its name is never used.
  const std::vector<OpenSSLHashValue> hashes = {FromHex("md5", "00112233445566778899aabbccddeeff"),
                                                FromHex("sha1", Sha1Hex("alpha"))};
  const std::string digestName = Sha1Hex("alpha") + ".sha1";
  const std::string md5Name = "00112233445566778899aabbccddeeff.md5";
  // The md5 file really exists in the store, so the next lookup could find it if that algorithm
  // were accepted.
  testsupport::WriteFileBytes(scratch_ / ("store/" + md5Name), "x");
  // A miss still returns the path for the cache name, so the caller must check that the file
  // exists.
  EXPECT_EQ(Name(FindGatherCacheFile(At("store"), MakeRef("entry"), hashes)), "entry");  // nothing found
  testsupport::WriteFileBytes(scratch_ / ("store/" + digestName), "alpha");
  EXPECT_EQ(Name(FindGatherCacheFile(At("store"), MakeRef("entry"), hashes)), digestName);
  // Both candidates exist from here on, which shows that the cache name wins over the digest name.
  testsupport::WriteFileBytes(scratch_ / "store/entry", "alpha");
  EXPECT_EQ(Name(FindGatherCacheFile(At("store"), MakeRef("entry"), hashes)), "entry");
  // A cache name cannot leave the store.
  EXPECT_TRUE(At("store").Contains(FindGatherCacheFile(At("store"), MakeRef("../../etc/passwd"), hashes)));
}

}  // namespace
