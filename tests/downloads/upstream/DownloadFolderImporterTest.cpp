#include "downloads/upstream/DownloadFolderImporter.h"

#include <gtest/gtest.h>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/upstream/UpstreamFixture.h"
#include "platform/threads/Event.h"
#include "platform/files/FileStats.h"

using downloadtest::Digest;
using downloadtest::Loc;

namespace {

class DownloadFolderImporterTest : public ::testing::Test, public upstreamtest::StateAndCache {
 protected:
  DownloadFolderImporterTest() { ForceDirectoryExistenceUnchecked(Loc(scratch / "inbox")); }

  std::unique_ptr<DownloadFolderImporter> Importer() {
    return std::make_unique<DownloadFolderImporter>(settings, *cache, Loc(scratch / "inbox"), stop);
  }
  void Put(const std::string& relative, const std::string& bytes) {
    const std::string path = scratch / relative;
    ForceDirectoryExistenceUnchecked(Loc(path.substr(0, path.rfind('/'))));
    testsupport::WriteFileBytes(path, bytes);
  }
  bool Exists(const std::string& relative) {
    FileStats stats;
    FileStats::Query(stats, Loc(scratch / relative));
    return stats.Exists();
  }
  std::string RequestFile(std::uint32_t id) {
    return "+\r\n" + std::to_string(id) + "\r\nhttp://h/a\r\nsize:null\r\nsha1:null\r\nhttp://h/b\r\nsize:7\r\nsha256:" +
           sha256.ToNarrowHexString() + "\r\n";
  }
  DownloadRequestTarget Download(std::uint32_t id, std::uint32_t index) {
    return index == 1 ? DownloadRequestTarget(id, 1, MakeRef("http://h/a"), std::nullopt, std::nullopt)
                      : DownloadRequestTarget(id, 2, MakeRef("http://h/b"), sha256, 7);
  }

  const OpenSSLHashValue sha256 = Digest("seven b", DigestNID::SHA256);
  Event stop;
};

TEST_F(DownloadFolderImporterTest, NothingToImportFinishesAtOnce) {
  Put("downloads/sha1/x", "x");
  Put("downloads/notes", "n");
  Put("inbox/dl_55.tmp", "not a request");
  auto importer = Importer();
  importer->Run();
  EXPECT_FALSE(importer->IsPending());
  EXPECT_TRUE(Exists("inbox/dl_55.tmp"));
  EXPECT_TRUE(Exists("downloads/sha1/x"));
}

TEST_F(DownloadFolderImporterTest, CompletedActionFolderIsImportedOnceAndDeleted) {
  const std::string content(5000, 'c');
  const OpenSSLHashValue sha1 = Digest(content, DigestNID::SHA1);
  const OpenSSLHashValue sha256Named = Digest(content, DigestNID::SHA256);
  Put("sha1/" + sha1.ToNarrowHexString(), content);  // the cache folder
  Put("downloads/007/dl_7", RequestFile(7));
  Put("downloads/007/0", "");
  Put("downloads/007/sha1_1_" + sha1.ToNarrowHexString(), "");
  auto importer = Importer();
  importer->Run();
  EXPECT_TRUE(importer->IsPending());
  EXPECT_FALSE(Exists("downloads/007"));
  EXPECT_EQ(state->GetState(DownloadRequestTarget(7))->status, DownloadStatusValue::COMPLETED);
  EXPECT_EQ(state->GetState(Download(7, 1))->status, DownloadStatusValue::COMPLETED);
  EXPECT_EQ(state->GetIndexedHash(7, 1), sha1);
  EXPECT_EQ(state->GetIndexedSize(7, 1), 5000u);
  EXPECT_EQ(state->GetIndexedHash(7, 2), sha256);
  EXPECT_EQ(state->GetIndexedSize(7, 2), 7u);
  importer->Run();
  EXPECT_FALSE(importer->IsPending());

  // The SHA-256 name wins over the SHA-1 one.
  Put("a/sha1_1_" + sha1.ToNarrowHexString(), "");
  Put("a/sha256_1_" + sha256Named.ToNarrowHexString(), "");
  EXPECT_EQ(DownloadFolderImporter::ReadIndexedDownloadInfo(Loc(scratch / "sha1"), Loc(scratch / "a"), 1)
                .digest,
            sha256Named);
}

TEST_F(DownloadFolderImporterTest, FailedAndPendingFoldersAndRefusedChanges) {
  Put("downloads/5/dl_5", RequestFile(5));
  Put("downloads/5/pending", "");
  Put("downloads/5/lastFailure", "timeout");
  Put("downloads/6/dl_6", RequestFile(6));
  Put("downloads/8/dl_8", RequestFile(8));
  Put("downloads/8/0", "");
  Put("downloads/9/dl_9", "not a request file");
  state->SetNew(Download(8, 1));  // NEW -> COMPLETED is refused
  Importer()->Run();

  for (std::uint32_t index : {1u, 2u}) {
    const auto pending = state->GetState(Download(5, index));
    EXPECT_EQ(pending->status, DownloadStatusValue::FAILED);
    EXPECT_EQ(pending->error->Message(), MakeRef("timeout"));
    EXPECT_EQ(pending->retryCount, 0u);
    EXPECT_EQ(state->GetState(Download(6, index))->retryCount, 4294967295u);
  }
  const auto refused = state->GetState(Download(8, 1));
  EXPECT_EQ(refused->status, DownloadStatusValue::FAILED);
  EXPECT_EQ(refused->error->Message(), MakeRef("Invalid download state change (NEW -> COMPLETED)"));
  EXPECT_EQ(state->GetState(Download(8, 2))->status, DownloadStatusValue::COMPLETED);
  EXPECT_FALSE(state->GetState(DownloadRequestTarget(9)));
  for (const char* folder : {"downloads/5", "downloads/6", "downloads/8", "downloads/9"}) EXPECT_FALSE(Exists(folder));
}

TEST_F(DownloadFolderImporterTest, InboxRequestFiles) {
  Put("inbox/dl_55", RequestFile(55));
  Put("inbox/dl_56", "unreadable, but never read");
  state->SetQueued(DownloadRequestTarget(56));
  state->SetDownloading(DownloadRequestTarget(56));
  state->SetCompleted(DownloadRequestTarget(56));
  auto importer = Importer();
  importer->Run();
  EXPECT_FALSE(Exists("inbox/dl_55"));
  EXPECT_FALSE(Exists("inbox/dl_56"));
  EXPECT_EQ(state->GetState(DownloadRequestTarget(55))->status, DownloadStatusValue::COMPLETED);
  EXPECT_EQ(state->GetIndexedDownloads(55).size(), 2u);
  EXPECT_EQ(state->GetState(Download(55, 2))->status, DownloadStatusValue::NEW);
}

// A damaged request file is removed without an import and does not keep
// the files after it (in name order) from theirs.
TEST_F(DownloadFolderImporterTest, ADamagedInboxRequestFileIsDroppedAndTheOthersStillImported) {
  Put("inbox/dl_10", "+\r\n10\r\nhttp://h/a\r\n");
  Put("inbox/dl_11", RequestFile(11));
  auto importer = Importer();
  importer->Run();
  EXPECT_FALSE(Exists("inbox/dl_10"));
  EXPECT_FALSE(Exists("inbox/dl_11"));
  EXPECT_FALSE(state->GetState(DownloadRequestTarget(10)));
  EXPECT_EQ(state->GetIndexedDownloads(11).size(), 2u);
  importer->Run();
  EXPECT_FALSE(importer->IsPending());
}

TEST_F(DownloadFolderImporterTest, ASliceStopsWhenItsTimeIsSpent) {
  for (int id = 1; id <= 3; ++id) Put("downloads/" + std::to_string(id) + "/dl_" + std::to_string(id), RequestFile(id));
  auto importer = Importer();
  importer->SetBudget(-1);  // spent before the first folder is done
  importer->Run();
  EXPECT_FALSE(Exists("downloads/1"));
  EXPECT_TRUE(Exists("downloads/2"));
  EXPECT_TRUE(importer->IsPending());
  importer->SetBudget(60'000'000);
  importer->Run();
  EXPECT_FALSE(Exists("downloads/2") || Exists("downloads/3"));
}

}  // namespace
