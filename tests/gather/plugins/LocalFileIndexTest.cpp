/*
 * Looks files up by digest and by URL in two small XML indexes and checks when the lookup asks an
 * outside indexer for a fresh one by leaving a trigger file. Each test writes its files into a
 * scratch directory, sets the options and reads the answers as plain paths. No real time passes:
 * the wait callback records each wait, lets `indexer` play the other process and can end the
 * waiting. The index object is made at the first lookup and kept for the rest of the test, so
 * later lookups also show how it follows changes on disk.
 */
#include "gather/plugins/LocalFileIndex.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/cache/DownloadTestSupport.h"
#include "gather/GatherOptions.h"
#include "support/TestSupport.h"

using downloadtest::Digest;

namespace {

// The index states its waits in microseconds; the tests list them in seconds.
constexpr std::int64_t kSecond = 1'000'000;

// Hands out the public fields as they are at the moment of the call, so a test can turn an index
// on or change the wait time between two lookups.
class TestIndexOptions : public HashIndexOptions {
 public:
  FileLocation GetHashIndexPath() const override { return FileLocation(MakeRef(hashIndex)); }
  FileLocation GetUrlIndexPath() const override { return FileLocation(MakeRef(urlIndex)); }
  FileLocation GetIndexerTriggerPath() const override { return FileLocation(MakeRef(trigger)); }
  std::uint32_t GetIndexerWaitTime() const override { return waitTime; }
  bool HasHashIndex() const override { return hasHashIndex; }
  bool HasUrlIndex() const override { return hasUrlIndex; }

  std::string hashIndex, urlIndex, trigger;
  // With 0 the indexer is triggered but not waited for, so a lookup that finds nothing returns
  // without calling the wait callback.
  std::uint32_t waitTime = 0;
  bool hasHashIndex = true;
  bool hasUrlIndex = true;
};

class LocalFileIndexTest : public ::testing::Test {
 protected:
  // Only the paths are set here. None of the three files exists until a test, or the index in the
  // case of the trigger, creates it.
  LocalFileIndexTest() {
    options.hashIndex = scratch / "hashes.xml";
    options.urlIndex = scratch / "urls.xml";
    options.trigger = scratch / "trigger";
  }
  // The index reads its paths when it is made.
  LocalFileIndex& Index() {
    if (!index_) {
      // The wait is recorded before the indexer runs, so inside `indexer` the size of waits is the
      // number of the current wait, starting at 1. Returning true plays the stop event; stopAtWait
      // 0 means it does not come.
      index_ = std::make_unique<LocalFileIndex>(options, [this](std::int64_t microseconds) {
        waits.push_back(microseconds / kSecond);
        if (indexer) indexer();
        return stopAtWait != 0 && waits.size() >= stopAtWait;
      });
    }
    return *index_;
  }
  // Writes the file, replacing an earlier one of that name, and returns the full path in the form
  // the index records use.
  std::string File(const std::string& name, const std::string& bytes) {
    testsupport::WriteFileBytes(scratch / name, bytes);
    return scratch / name;
  }
  static std::string Hex(const std::string& bytes, std::int32_t nid) {
    return Digest(bytes, nid).ToNarrowHexString();
  }
  // Turns a missing result into "(none)", so that found and not found can be compared in the same
  // way and read well in a failure.
  static std::string Path(const std::optional<FileLocation>& file) {
    return file ? std::string(AsStringView(file->Text().Ref())) : std::string("(none)");
  }
  bool TriggerExists() const { return std::filesystem::exists(options.trigger); }

  testsupport::ScratchDirectory scratch;
  TestIndexOptions options;
  std::vector<std::int64_t> waits;
  std::function<void()> indexer;
  std::size_t stopAtWait = 0;

 private:
  std::unique_ptr<LocalFileIndex> index_;
};

// The second record is an element of another name with two digests, and it is found by either of
// them. Since each lookup succeeds, no trigger may be left and no wait recorded.
TEST_F(LocalFileIndexTest, AListedFileWithTheDigestIsFoundWithoutAskingTheIndexer) {
  const std::string a = File("a.bin", "content a");
  const std::string b = File("b.bin", "content b");
  File("hashes.xml", "<Files><File sha1=\"" + Hex("content a", DigestNID::SHA1) + "\">" + a +
                         "</File><Other sha256=\"" + Hex("content b", DigestNID::SHA256) + "\" sha1=\"" +
                         Hex("content b", DigestNID::SHA1) + "\">" + b + "</Other></Files>");
  EXPECT_EQ(Path(Index().FindByHash(Digest("content a", DigestNID::SHA1))), a);
  EXPECT_EQ(Path(Index().FindByHash(Digest("content b", DigestNID::SHA256))), b);
  EXPECT_EQ(Path(Index().FindByHash(Digest("content b", DigestNID::SHA1))), b);
  EXPECT_FALSE(TriggerExists());
  EXPECT_TRUE(waits.empty());
}

// The wait time is set to 32 so that a lookup which wrongly asked the indexer would show. Turning
// the switches on afterwards finds both files through the same object, which proves that the
// records were good all along.
TEST_F(LocalFileIndexTest, SwitchedOffIndexesAreNotLookedAt) {
  const std::string a = File("a.bin", "content a");
  File("hashes.xml", "<Files><File sha1=\"" + Hex("content a", DigestNID::SHA1) + "\">" + a + "</File></Files>");
  File("urls.xml", "<Files><File url=\"http://h/a\">" + a + "</File></Files>");
  options.hasHashIndex = false;
  options.hasUrlIndex = false;
  options.waitTime = 32;
  EXPECT_EQ(Path(Index().FindByHash(Digest("content a", DigestNID::SHA1))), "(none)");
  EXPECT_EQ(Path(Index().FindByURL(MakeRef("http://h/a"))), "(none)");
  EXPECT_FALSE(TriggerExists());
  options.hasHashIndex = true;
  options.hasUrlIndex = true;
  EXPECT_EQ(Path(Index().FindByHash(Digest("content a", DigestNID::SHA1))), a);
  EXPECT_EQ(Path(Index().FindByURL(MakeRef("http://h/a"))), a);
}

TEST_F(LocalFileIndexTest, AStaleRecordAsksTheIndexerAndTakesItsNewIndex) {
  // The record lists the digest of "content a", but the file now holds other bytes. A listed file
  // is hashed before it is handed out, so this one is refused.
  const std::string a = File("a.bin", "changed since indexing");
  File("hashes.xml", "<Files><File sha1=\"" + Hex("content a", DigestNID::SHA1) + "\">" + a + "</File></Files>");
  options.waitTime = 32;
  EXPECT_EQ(Path(Index().FindByHash(Digest("content a", DigestNID::SHA1))), "(none)");
  // Nobody ran: the whole back-off, 63 seconds, then the trigger is left.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32}));
  EXPECT_TRUE(TriggerExists());

  // The indexer answers during the second wait with a file that matches.
  waits.clear();
  const std::string fresh = File("fresh.bin", "content a");
  indexer = [&] {
    // Does nothing in the first wait. In the second it writes the new index before removing the
    // trigger, because the missing trigger is the sign that the index is ready to be read.
    if (waits.size() < 2) return;
    File("hashes.xml", "<Files><File sha1=\"" + Hex("content a", DigestNID::SHA1) + "\">" + fresh + "</File></Files>");
    std::filesystem::remove(options.trigger);
  };
  EXPECT_EQ(Path(Index().FindByHash(Digest("content a", DigestNID::SHA1))), fresh);
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(LocalFileIndexTest, WaitTimesAndTheStopEvent) {
  // The waits double from 1 and go on while the next one is no longer than the wait time: 5 gives
  // 1, 2, 4, since 8 would be too long. In the last row the stop event ends the waiting after the
  // second.
  const struct {
    std::uint32_t waitTime;
    std::size_t stopAt;
    std::vector<std::int64_t> waits;
  } cases[] = {
      {0, 0, {}},
      {1, 0, {1}},
      {5, 0, {1, 2, 4}},
      {32, 0, {1, 2, 4, 8, 16, 32}},
      {32, 2, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waitTime);
    options.waitTime = c.waitTime;
    stopAtWait = c.stopAt;
    waits.clear();
    Index().TriggerIndexer();
    EXPECT_EQ(waits, c.waits);
    // The trigger stays behind both when the waits run out and when they are stopped, so an
    // indexer that starts later still finds the request.
    EXPECT_TRUE(TriggerExists());
  }
  // A finished indexer (no trigger file) ends the wait before it begins.
  options.waitTime = 32;
  waits.clear();
  indexer = [&] { std::filesystem::remove(options.trigger); };
  Index().TriggerIndexer();
  // stopAtWait is still 2 from the last row, so the single wait comes from the removed trigger and
  // not from the stop event.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1}));
}

// The two indexes treat a bad record differently. One bad digest drops the whole hash index, even
// the good record before it. In the URL index the third record has no url: the two before it stay
// usable and the one after it is not read.
TEST_F(LocalFileIndexTest, BadRecordsEmptyTheHashIndexButKeepEarlierURLRecords) {
  const std::string a = File("a.bin", "content a");
  const std::string good = Hex("content a", DigestNID::SHA1);
  std::string bad = Hex("other", DigestNID::SHA1);
  // 'g' is no hex digit, and replacing one character keeps the length right, so the digit alone
  // makes the digest bad.
  bad[7] = 'g';
  File("hashes.xml", "<Files><File sha1=\"" + good + "\">" + a + "</File><File sha1=\"" + bad + "\">" + a +
                         "</File></Files>");
  File("urls.xml", "<Files><F url=\"http://h/1\">" + a + "</F><F url=\"http://h/2\">" + a + "</F><F>" + a +
                       "</F><F url=\"http://h/4\">" + a + "</F></Files>");
  EXPECT_EQ(Path(Index().FindByHash(Digest("content a", DigestNID::SHA1))), "(none)");
  EXPECT_EQ(Path(Index().FindByURL(MakeRef("http://h/1"))), a);
  EXPECT_EQ(Path(Index().FindByURL(MakeRef("http://h/2"))), a);
  EXPECT_EQ(Path(Index().FindByURL(MakeRef("http://h/4"))), "(none)");
}

// Both files hold the same bytes, so either would pass the digest check and only the order of the
// records decides. The same index object must then follow a rewritten index and a deleted one.
TEST_F(LocalFileIndexTest, LaterRecordsWinAndChangesAndRemovalsAreSeen) {
  const std::string first = File("first.bin", "content a");
  const std::string second = File("second.bin", "content a");
  const std::string sha1 = Hex("content a", DigestNID::SHA1);
  File("hashes.xml", "<Files><File sha1=\"" + sha1 + "\">" + first + "</File><File sha1=\"" + sha1 + "\">" + second +
                         "</File></Files>");
  EXPECT_EQ(Path(Index().FindByHash(Digest("content a", DigestNID::SHA1))), second);

  File("hashes.xml", "<Files><File sha1=\"" + sha1 + "\">" + first + "</File></Files>");
  EXPECT_EQ(Path(Index().FindByHash(Digest("content a", DigestNID::SHA1))), first);

  std::filesystem::remove(options.hashIndex);
  EXPECT_EQ(Path(Index().FindByHash(Digest("content a", DigestNID::SHA1))), "(none)");
}

// The URL finds the candidate and the digest decides. The planted file is listed under the URL
// asked for but holds other bytes, so it is not used.
TEST_F(LocalFileIndexTest, ADownloadTakesOnlyAFileWithItsDigest) {
  const std::string right = File("right.bin", "the real content");
  const std::string planted = File("planted.bin", "something else");
  File("urls.xml", "<Files><F url=\"http://h/right\">" + right + "</F><F url=\"http://h/planted\">" + planted +
                       "</F></Files>");
  const OpenSSLHashValue digest = Digest("the real content", DigestNID::SHA256);
  const struct {
    const char* url;
    bool withHash;
    std::string expected;
  } cases[] = {
      {"http://h/right", true, right},
      {"http://h/planted", true, "(none)"},
      {"http://h/unlisted", true, "(none)"},
      {"http://h/right", false, "(none)"},  // nothing to check the file against
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // 16 is the length of "the real content" in bytes. The other form of the target carries
    // neither digest nor size.
    const DownloadRequestTarget target =
        c.withHash ? DownloadRequestTarget(3, 0, MakeRef(c.url), digest, 16)
                   : DownloadRequestTarget(3, 0, MakeRef(c.url), std::nullopt, std::nullopt);
    EXPECT_EQ(Path(Index().FindLocalFile(target)), c.expected);
  }
}

}  // namespace
