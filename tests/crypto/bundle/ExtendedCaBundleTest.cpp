#include "crypto/bundle/ExtendedCaBundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/threads/Event.h"
#include "support/TestSupport.h"

namespace {

class FolderSources : public ExtendedCaBundleSources {
 public:
  explicit FolderSources(const std::string& root) : root_(root) {}
  FileLocation ExtendedBundleLocation() const override { return Loc(root_ + "/ca-bundle-extended.crt"); }
  FileLocation DefaultBundleLocation() const override { return Loc(root_ + "/ca-bundle.crt"); }
  FileLocation AppCertificatesDirectory() const override { return Loc(root_ + "/app"); }
  FileLocation CustomCertificatesDirectory() const override { return Loc(customDirectory); }
  FileLocation CustomCertificateFile() const override { return Loc(customFile); }
  bool IgnoreDefaultCertificates() const override { return ignoreDefault; }
  std::string ProductCertificatesPEM() const override {
    if (productUnreadable) throw std::runtime_error("masthead unreadable");
    return product;
  }
  bool CheckInternet() const override { return checkInternet; }

  std::string customDirectory;
  std::string customFile;
  bool ignoreDefault = false;
  std::string product;
  bool productUnreadable = false;
  bool checkInternet = true;

 private:
  static FileLocation Loc(const std::string& path) { return path.empty() ? FileLocation() : FileLocation(MakeRef(path)); }
  std::string root_;
};

class ExtendedCaBundleTest : public ::testing::Test {
 protected:
  ExtendedCaBundleTest() : sources(scratch.Path()), manager(sources, stop) {
    std::filesystem::create_directories(scratch / "app");
    Write("ca-bundle.crt", "DEFAULT");
  }
  void Write(const std::string& relative, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(scratch / relative).parent_path());
    testsupport::WriteFileBytes(scratch / relative, bytes);
  }
  std::string Bundle() {
    std::ifstream in(scratch / "ca-bundle-extended.crt", std::ios::binary);
    if (!in) return "(none)";
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  std::string CaFile() { return std::string(AsStringView(manager.CaFileForDownloads().Text().Ref())); }

  testsupport::ScratchDirectory scratch;
  FolderSources sources;
  Event stop;
  ExtendedCaBundleManager manager;
};

TEST_F(ExtendedCaBundleTest, SourcesJoinedInOrderAndOnlyCertificateFilesTaken) {
  Write("app/b.pem", "APP-B");
  Write("app/a.crt", "APP-A");
  Write("app/c.CRT", "no: case");
  Write("app/d.crt.bak", "no: extension");
  Write("app/sub/x.crt", "no: subfolder");
  Write("target", "LINKED");
  ::symlink((scratch / "target").c_str(), (scratch / "app/e.pem").c_str());
  ::symlink((scratch / "missing").c_str(), (scratch / "app/f.pem").c_str());
  Write("custom/z.crt", "not a certificate at all");
  Write("single.pem", "SINGLE");
  sources.customDirectory = scratch / "custom";
  sources.customFile = scratch / "single.pem";
  sources.product = "PRODUCT\n";
  manager.Rebuild();
  EXPECT_EQ(Bundle(), "APP-A\nAPP-B\nLINKED\nnot a certificate at all\nSINGLE\nPRODUCT\n\nDEFAULT");
  EXPECT_EQ(CaFile(), scratch / "ca-bundle-extended.crt");
}

// The bundle each state of the sources leaves, and whether the rebuild
// counts as done: a pass reports the bundle updated only then.
TEST_F(ExtendedCaBundleTest, WithoutCertificatesOfItsOwnNoBundleIsLeft) {
  const struct {
    const char* name;
    bool appFile;
    bool ignoreDefault;
    bool defaultThere;
    bool productUnreadable;
    const char* bundle;
    bool succeeded;
  } cases[] = {
      {"nothing but the default", false, false, true, false, "(none)", true},
      {"default left out, nothing else", false, true, true, false, "(none)", true},
      {"default left out and missing", true, true, false, false, "APP\n", true},
      {"default wanted but missing", true, false, false, false, "(none)", false},
      {"default and one file", true, false, true, false, "APP\nDEFAULT", true},
      {"product certificates unreadable", true, false, true, true, "APP\nDEFAULT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("ca-bundle-extended.crt", "OLD");
    std::filesystem::remove(scratch / "app/a.crt");
    if (c.appFile) Write("app/a.crt", "APP");
    std::filesystem::remove(scratch / "ca-bundle.crt");
    if (c.defaultThere) Write("ca-bundle.crt", "DEFAULT");
    sources.ignoreDefault = c.ignoreDefault;
    sources.productUnreadable = c.productUnreadable;
    EXPECT_EQ(manager.Rebuild(), c.succeeded);
    EXPECT_EQ(Bundle(), c.bundle);
    // Downloads fall back to the default bundle when there is no extended one.
    EXPECT_EQ(CaFile(), scratch / (std::string(c.bundle) == "(none)" ? "ca-bundle.crt" : "ca-bundle-extended.crt"));
  }
}

TEST_F(ExtendedCaBundleTest, APassRebuildsOnlyWhenASourceChanged) {
  Write("app/a.crt", "APP");
  EXPECT_TRUE(manager.RunPass());
  EXPECT_FALSE(manager.RunPass());

  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"a file added", [&] { Write("app/b.pem", "B"); }},
      {"a file changed", [&] { Write("app/b.pem", "BB"); }},
      {"a file removed", [&] { std::filesystem::remove(scratch / "app/b.pem"); }},
      {"the default bundle replaced", [&] { Write("ca-bundle.crt", "DEFAULT 2"); }},
      {"a custom folder named", [&] {
         Write("custom/c.crt", "C");
         sources.customDirectory = scratch / "custom";
       }},
      {"the default left out", [&] { sources.ignoreDefault = true; }},
      {"the product's certificates", [&] { sources.product = "P\n"; }},
      {"the bundle deleted", [&] { std::filesystem::remove(scratch / "ca-bundle-extended.crt"); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    EXPECT_TRUE(manager.RunPass());
    EXPECT_NE(Bundle(), "(none)");
    EXPECT_FALSE(manager.RunPass());
  }
  EXPECT_EQ(Bundle(), "APP\nC\nP\n\n");

  // A pass whose rebuild failed reports no update.
  std::filesystem::remove(scratch / "ca-bundle.crt");
  sources.ignoreDefault = false;
  EXPECT_FALSE(manager.RunPass()) << "the default bundle is missing";
  EXPECT_EQ(Bundle(), "(none)");
  Write("ca-bundle.crt", "DEFAULT 3");
  EXPECT_TRUE(manager.RunPass());
  EXPECT_EQ(Bundle(), "APP\nC\nP\n\nDEFAULT 3");

  // Without internet downloads nothing is built or checked.
  sources.checkInternet = false;
  std::filesystem::remove(scratch / "ca-bundle-extended.crt");
  EXPECT_FALSE(manager.RunPass());
  EXPECT_EQ(Bundle(), "(none)");
}

TEST_F(ExtendedCaBundleTest, TheThreadBuildsAtOnceAndEndsWhenStoppedOrDestroyed) {
  Write("app/a.crt", "APP");
  {
    ExtendedCaBundleManager running(sources, stop);
    running.Start();
    stop.Signal();
  }  // joined: the first pass runs before the thread looks at the event
  EXPECT_EQ(Bundle(), "APP\nDEFAULT");

  // An owner that goes away before any stop still ends the thread.
  stop.Reset();
  ExtendedCaBundleManager abandoned(sources, stop);
  abandoned.Start();
}

}  // namespace
