#include "sites/masthead/CurrentMasthead.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "crypto/setup/CryptoConstants.h"
#include "crypto/setup/CryptoSetup.h"
#include "crypto/trust/SignatureErrors.h"
#include "sites/masthead/MastheadLocation.h"
#include "deployment/DeploymentMaker.h"
#include "foundation/errors/LogSeam.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileStats.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "sites/masthead/MastheadRegistry.h"
#include "support/TestSupport.h"

namespace {

class RecordedLog : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8>, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.emplace_back(AsStringView(message));
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One masthead file, named by the environment, whose every rewrite gets its
// own modification time (times are whole seconds, so a quick rewrite could
// otherwise keep the old one).
class CurrentMastheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "actionsite.afxm";
    setenv("VLTClientActionMastheadPath", path_.c_str(), 1);
    log_ = std::make_shared<RecordedLog>();
    previous_ = InstallLogSink(log_);
  }
  void TearDown() override {
    InstallLogSink(previous_);
    unsetenv("VLTClientActionMastheadPath");
    // Leave the process-wide holders as the next test expects them.
    SetCipherListText(MakeRef(DefaultTLSCipherList));
    AllowedHashAlgorithms::Instance().ResetToDefaults();
  }

  void Write(std::vector<std::pair<std::string, std::string>> headers, std::int64_t seconds) {
    deployment::MastheadOptions options;
    options.pkiDirectory = VLT_TEST_PKI_DIR;
    options.extraHeaders = std::move(headers);
    deployment::WriteMasthead(options, path_);
    SetTime(seconds);
  }
  void SetTime(std::int64_t seconds) {
    FileStats stats(Location());
    // Far from any real time, and distinct for every test's files.
    FileStats::SetModificationTime(stats, (1000000000 + ++serial_ * 1000 + seconds) * 1000000LL);
  }
  FileLocation Location() const { return FileLocation::FromLocalPath(path_.c_str()); }

  static inline int serial_ = 0;
  testsupport::ScratchDirectory dir_;
  std::string path_;
  std::shared_ptr<RecordedLog> log_;
  std::shared_ptr<LogSink> previous_;
};

std::string CipherList() { return std::string(AsStringView(GetCipherListText())); }

const char* const kSiteURL = "http://127.0.0.1:52311/cgi-bin/vxgather/actionsite";

MastheadParameters DefaultParametersForTest() {
  MastheadHeaders headers;
  return MastheadParameters(headers);
}

TEST_F(CurrentMastheadTest, LoadsAtFirstRefreshAndReloadsOnlyWhenTheModificationTimeMoves) {
  CurrentMasthead& current = CurrentMasthead::Instance();
  Write({{"x-vlt-require-tls13", "1"}}, 1);
  current.Refresh();
  EXPECT_EQ(std::string(AsStringView(current.GetSiteURL())), "http://127.0.0.1:52311/cgi-bin/vxgather/actionsite");
  EXPECT_EQ(current.GetSerialNumber(), 1u);
  EXPECT_TRUE(current.RequiresTLS13());
  EXPECT_FALSE(current.UsesCustomCA());
  EXPECT_TRUE(MastheadRegistry::Instance().Contains("http://127.0.0.1:52311/cgi-bin/vxgather/actionsite"));

  // New content under the same modification time is not looked at: the
  // unchanged test is the time alone.
  FileStats before(Location());
  const TimePoint same = before.GetModificationTime();
  Write({{"x-vlt-use-custom-ca", "1"}}, 0);
  FileStats after(Location());
  FileStats::SetModificationTime(after, same);
  current.Refresh();
  EXPECT_TRUE(current.RequiresTLS13());
  EXPECT_FALSE(current.UsesCustomCA());

  // A moved time brings the new content in.
  SetTime(5);
  current.Refresh();
  EXPECT_FALSE(current.RequiresTLS13());
  EXPECT_TRUE(current.UsesCustomCA());
}

TEST_F(CurrentMastheadTest, AFileReplacedWithinTheSecondOfTheLastLoadIsSeen) {
  CurrentMasthead& current = CurrentMasthead::Instance();
  Write({{"x-vlt-require-tls13", "1"}}, 1);
  struct stat first{};
  ASSERT_EQ(::stat(path_.c_str(), &first), 0);
  current.Refresh();
  EXPECT_TRUE(current.RequiresTLS13());

  // The same second, a later instant within it.
  Write({{"x-vlt-use-custom-ca", "1"}}, 0);
  const timespec times[2] = {{first.st_mtim.tv_sec, 250000000}, {first.st_mtim.tv_sec, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  current.Refresh();
  EXPECT_FALSE(current.RequiresTLS13());
  EXPECT_TRUE(current.UsesCustomCA());
}

TEST_F(CurrentMastheadTest, ALocationVariableNamingAnotherFileIsFollowed) {
  CurrentMasthead& current = CurrentMasthead::Instance();
  Write({{"x-vlt-require-tls13", "1"}}, 1);
  const std::string first = path_;
  current.Refresh();
  ASSERT_TRUE(current.RequiresTLS13());

  // Both files stay in place: the second one must be the one looked at.
  path_ = dir_ / "other.afxm";
  Write({{"x-vlt-use-custom-ca", "1"}}, 2);
  setenv("VLTClientActionMastheadPath", path_.c_str(), 1);
  current.Refresh();
  EXPECT_FALSE(current.RequiresTLS13());
  EXPECT_TRUE(current.UsesCustomCA());

  // And back to the first, whose time differs from the one loaded last.
  setenv("VLTClientActionMastheadPath", first.c_str(), 1);
  current.Refresh();
  EXPECT_TRUE(current.RequiresTLS13());
  EXPECT_FALSE(current.UsesCustomCA());
}

TEST_F(CurrentMastheadTest, AMissingFileThrowsButKeepsTheLastValuesAndParameters) {
  CurrentMasthead& current = CurrentMasthead::Instance();
  Write({{"x-vlt-require-tls13", "1"}}, 1);
  const MastheadParameters loaded = current.GetParameters();
  ASSERT_EQ(std::remove(path_.c_str()), 0);
  EXPECT_THROW(current.Refresh(), FileItemError);
  EXPECT_TRUE(current.RequiresTLS13());
  EXPECT_EQ(current.GetSerialNumber(), 1u);
  const MastheadParameters kept = current.GetParameters();
  EXPECT_EQ(kept.Port, loaded.Port);
  EXPECT_EQ(kept.ReportEncoding, loaded.ReportEncoding);
}

TEST_F(CurrentMastheadTest, AnEmptyOrMissingVariableIsAnUnknownLocation) {
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    if (value != nullptr) {
      setenv("VLTClientActionMastheadPath", value, 1);
    } else {
      unsetenv("VLTClientActionMastheadPath");
    }
    EXPECT_THROW(CurrentMasthead::Instance().Refresh(), UnknownMastheadLocation);
  }
  EXPECT_EQ(log_->Count("Environment variable VLTClientActionMastheadPath missing."), 2);
}

TEST_F(CurrentMastheadTest, TheMastheadsCipherListIsImposedAndItsRemovalRestoresTheDefault) {
  CurrentMasthead& current = CurrentMasthead::Instance();
  Write({}, 1);
  current.Refresh();
  // Default list and no header: nothing set, nothing logged.
  EXPECT_EQ(CipherList(), DefaultTLSCipherList);
  EXPECT_EQ(log_->Count("TLS Cipher List: "), 0);

  Write({{"x-vlt-tls-ciphers", "ECDHE+AESGCM"}}, 2);
  current.Refresh();
  EXPECT_EQ(CipherList(), "ECDHE+AESGCM");
  EXPECT_EQ(log_->Count("TLS Cipher List: ECDHE+AESGCM"), 1);

  Write({}, 3);
  current.Refresh();
  EXPECT_EQ(CipherList(), DefaultTLSCipherList);
  EXPECT_EQ(log_->Count(std::string("TLS Cipher List: ") + DefaultTLSCipherList), 1);
}

TEST_F(CurrentMastheadTest, TheMastheadsDigestListsAreImposedInTheirOrderAndSHA1NeverSigns) {
  CurrentMasthead& current = CurrentMasthead::Instance();
  Write({{"x-corvin-site-download-hash-algorithms", "sha256;sha512"},
         {"x-corvin-site-signature-hash-algorithms", "sha256;sha384"}},
        1);
  current.Refresh();
  auto names = [](const HashAlgorithmList& list) {
    std::string out;
    for (const auto& n : list.Names()) out += std::string(AsStringView(n)) + ",";
    return out;
  };
  EXPECT_EQ(names(AllowedHashAlgorithms::Instance().GetDownloadAlgorithms()), "sha256,sha512,");
  EXPECT_EQ(names(AllowedHashAlgorithms::Instance().GetSignatureAlgorithms()), "sha256,sha384,");
  EXPECT_EQ(log_->Count("Signature Algorithms: sha256, sha384"), 1);
  EXPECT_EQ(log_->Count("Download Algorithms: sha256, sha512"), 1);

  // sha1 among the signature digests is never stored, so every reload finds
  // a difference and logs the lists again.
  for (int round = 0; round < 2; ++round) {
    Write({{"x-corvin-site-signature-hash-algorithms", "sha1;sha256"}}, 2 + round);
    current.Refresh();
    EXPECT_EQ(names(AllowedHashAlgorithms::Instance().GetSignatureAlgorithms()), "sha256,");
  }
  EXPECT_EQ(log_->Count("Signature Algorithms: sha256"), 3);
}

TEST_F(CurrentMastheadTest, AChangedFIPSDemandAsksForOneRestartAndSwitchesNothing) {
  CurrentMasthead& current = CurrentMasthead::Instance();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Write({{"x-vlt-require-fips-cryptography", round % 2 == 0 ? "1" : "0"}}, 1 + round);
    current.Refresh();
    // The masthead was verified under the crypto state that stays in force:
    // it keeps its chains, in the holder and in the registry.
    EXPECT_EQ(current.GetMasthead().Signatures.AcceptedChainCount(), 1u);
    EXPECT_EQ(MastheadRegistry::Instance().FindByURL(kSiteURL).Signatures.AcceptedChainCount(), 1u);
    EXPECT_EQ(current.GetMasthead().Headers.RequireFIPSCryptography, round % 2 == 0 ? 1u : 0u);
  }
  EXPECT_EQ(log_->Count("FIPS mode and/or configuration changed, restart required."), 1);
  EXPECT_FALSE(IsFIPSModeEnabled());
}

TEST_F(CurrentMastheadTest, ARefusedFileLeavesTheAcceptedMastheadInForceAndIsVerifiedOnce) {
  CurrentMasthead& current = CurrentMasthead::Instance();
  Write({{"x-vlt-require-tls13", "1"}}, 1);
  current.Refresh();
  const MastheadParameters accepted = current.GetParameters();

  // A signed masthead with other settings, one byte of its gather URL
  // altered afterwards: the signature no longer holds.
  Write({{"x-vlt-use-custom-ca", "1"}, {"x-vlt-tls-ciphers", "ECDHE+AESGCM"}}, 2);
  const std::string valid = testsupport::ReadFileBytes(path_);
  std::string altered = valid;
  const std::size_t url = altered.find("x-corvin-site-gather-url: http://127.0.0.1:");
  ASSERT_NE(url, std::string::npos);
  altered[url + std::string("x-corvin-site-gather-url: http://127.0.0.").size()] = '9';
  testsupport::WriteFileBytes(path_, altered);
  SetTime(2);
  struct stat refused{};
  ASSERT_EQ(::stat(path_.c_str(), &refused), 0);

  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    EXPECT_THROW(current.Refresh(), NoAuthorizedSignature);
    // Everything still answers from the masthead that was accepted.
    EXPECT_EQ(std::string(AsStringView(current.GetSiteURL())), kSiteURL);
    EXPECT_TRUE(current.RequiresTLS13());
    EXPECT_FALSE(current.UsesCustomCA());
    EXPECT_EQ(current.GetMasthead().Signatures.AcceptedChainCount(), 1u);
    EXPECT_EQ(CipherList(), DefaultTLSCipherList);
    EXPECT_TRUE(MastheadRegistry::Instance().Contains(kSiteURL));
    EXPECT_FALSE(MastheadRegistry::Instance().Contains("http://127.0.0.9:52311/cgi-bin/vxgather/actionsite"));
    MastheadParameters kept = DefaultParametersForTest();
    ASSERT_NO_THROW(kept = current.GetParameters());
    EXPECT_EQ(kept.Port, accepted.Port);
  }

  // The refused file is not read again while it stays the same file: here
  // its bytes are put back in place, the same inode, size and time, and the
  // refusal still stands.
  testsupport::WriteFileBytes(path_, valid);
  const timespec times[2] = {refused.st_mtim, refused.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_THROW(current.Refresh(), NoAuthorizedSignature);
  EXPECT_FALSE(current.UsesCustomCA());

  // A new time makes it another file: read, accepted, in force.
  SetTime(3);
  current.Refresh();
  EXPECT_TRUE(current.UsesCustomCA());
  EXPECT_FALSE(current.RequiresTLS13());
  EXPECT_EQ(CipherList(), "ECDHE+AESGCM");
}

TEST(MastheadCryptoSettings, ConstDataEqualsTreatsEmptyAsItsOwnValue) {
  EXPECT_TRUE(ConstDataEquals("", ""));
  EXPECT_FALSE(ConstDataEquals("", "a"));
  EXPECT_FALSE(ConstDataEquals("ab", "a"));
  EXPECT_TRUE(ConstDataEquals("ab", "ab"));
}

}  // namespace
