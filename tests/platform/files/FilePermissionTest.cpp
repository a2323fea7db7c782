// The refusals the system gives only to an unprivileged process. Test runs
// are often made as root, for whom nearly every permission check passes, so
// the cases run in a child process that first drops to an ordinary user
// (nobody, 65534) when started as root.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "FileTestHelpers.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileOperations.h"
#include "support/ChildProcesses.h"
#include "support/TestSupport.h"

namespace {

using filetest::Loc;

constexpr uid_t kUser = testsupport::kOrdinaryUser;
constexpr gid_t kGroup = testsupport::kOrdinaryGroup;
using testsupport::RunUnprivileged;

// "" when the call raises E with the error number, else what happened.
template <class E>
std::string Raises(const std::string& what, int errorNumber, const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    if (e.ErrorNumber() == errorNumber) return "";
    return what + ": error number " + std::to_string(e.ErrorNumber()) + "\n";
  } catch (const std::exception& e) {
    return what + ": raised " + e.what() + "\n";
  }
  return what + ": nothing raised\n";
}

class FilePermissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ordinary user must reach the scratch tree and own its part of it.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0711), 0);
    user_ = dir / "u";
    ASSERT_EQ(::mkdir(user_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((user_ + "/ro").c_str(), 0755), 0);
    testsupport::WriteFileBytes(user_ + "/ro/kept", "kept");
    testsupport::WriteFileBytes(user_ + "/secret", "secret");
    testsupport::WriteFileBytes(user_ + "/read-only", "r");
    testsupport::WriteFileBytes(user_ + "/writable", "w");
    testsupport::WriteFileBytes(user_ + "/mine", "m");
    if (::geteuid() == 0) {
      for (const char* name : {"", "/ro", "/ro/kept", "/secret", "/read-only", "/writable", "/mine"}) {
        ASSERT_EQ(::chown((user_ + name).c_str(), kUser, kGroup), 0) << name;
      }
      // Left to root: a file the ordinary user may read but not change.
      testsupport::WriteFileBytes(user_ + "/roots", "root");
    }
    ASSERT_EQ(::chmod((user_ + "/ro").c_str(), 0555), 0);
    ASSERT_EQ(::chmod((user_ + "/secret").c_str(), 0000), 0);
    ASSERT_EQ(::chmod((user_ + "/read-only").c_str(), 0444), 0);
  }
  void TearDown() override {
    ::chmod((user_ + "/ro").c_str(), 0755);  // so the scratch tree can go
  }
  FileLocation At(const std::string& name) const { return Loc(user_ + "/" + name); }

  testsupport::ScratchDirectory dir;
  std::string user_;
};

TEST_F(FilePermissionTest, RefusalsOfTheFileSystemAreFilePermissionErrors) {
  const bool asRoot = ::geteuid() == 0;
  EXPECT_EQ(RunUnprivileged([&] {
              std::string r;
              r += Raises<FilePermissionError>("CreateFile", EACCES, [&] { CreateFile(At("ro/new")); });
              r += Raises<FilePermissionError>("CreateDirectory", EACCES, [&] { CreateDirectory(At("ro/new")); });
              r += Raises<FilePermissionError>("DeleteFile", EACCES, [&] { DeleteFile(At("ro/kept")); });
              r += Raises<FilePermissionError>("ForceNonexistence", EACCES,
                                               [&] { ForceNonexistence(At("ro/kept")); });
              r += Raises<FilePermissionError>("CopyFile", EACCES, [&] { CopyFile(At("secret"), At("copy")); });
              r += Raises<FileMoveError>("MoveFile", EACCES, [&] { MoveFile(At("ro/kept"), At("moved")); });
              r += Raises<FilePermissionError>("SetFileOwner", EPERM, [&] { SetFileOwner(At("mine"), 0, 0); });
              if (asRoot) {
                r += Raises<FilePermissionError>("SetFileMode", EPERM, [&] { SetFileMode(At("roots"), 0666); });
              }
              if (!IsWriteProtected(At("read-only"))) r += "IsWriteProtected: a read-only file is writable\n";
              if (IsWriteProtected(At("writable"))) r += "IsWriteProtected: a writable file is protected\n";
              if (::access((user_ + "/copy").c_str(), F_OK) == 0) r += "CopyFile left a copy behind\n";
              return r;
            }),
            "");
  // Nothing the refused calls touched has changed.
  EXPECT_EQ(testsupport::ReadFileBytes(user_ + "/ro/kept"), "kept");
  EXPECT_NE(::access((user_ + "/moved").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(::stat((user_ + "/mine").c_str(), &st), 0);
  if (asRoot) {
    EXPECT_EQ(st.st_uid, kUser);
  }
}

}  // namespace
