/*
 * Tests how mount tables are read and how a path is matched to its mount. Fixture files stand in
 * for the system's mountinfo and mtab, and a MountTableFiles value carries their paths to
 * ReadMountTable and MountForPath, so the results do not depend on the machine's own tables. The
 * last test loads the library for volume identifiers, or other libraries in its place.
 */
#include "platform/locations/Mounts.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "platform/files/FileTestHelpers.h"
#include "platform/files/FileOperations.h"
#include "support/TestSupport.h"

namespace {

using filetest::Loc;
using testsupport::WriteFileBytes;

// The fixture owns a scratch directory, and its two helpers write one table each and name a file
// that does not exist for the other. The returned paths are valid as long as the test runs.
class MountsTest : public ::testing::Test {
 protected:
  // Mount tables from fixture files: a mountinfo file, and no mtab (so the
  // mountinfo file is read first).
  MountTableFiles MountInfo(const std::string& content) {
    WriteFileBytes(dir / "mountinfo", content);
    MountTableFiles files;
    files.mountinfo = dir / "mountinfo";
    files.mtab = dir / "no-mtab";
    return files;
  }
  // The opposite setup: a plain mtab with no mountinfo, so the entries can come only from the mtab
  // format.
  MountTableFiles Mtab(const std::string& content) {
    WriteFileBytes(dir / "mtab", content);
    MountTableFiles files;
    files.mountinfo = dir / "no-mountinfo";
    files.mtab = dir / "mtab";
    return files;
  }

  testsupport::ScratchDirectory dir;
};

TEST_F(MountsTest, MountInfoLinesJoinMountAndSuperOptions) {
  // The number of optional fields before the lone "-" varies: none, two and one here. A parser has
  // to search for the dash, since the type, device and super options have no fixed position. The
  // third line ends in a carriage return, which must not end up in the options.
  const char* lines[] = {
      "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw,errors=remount-ro\n",
      "22 1 8:1 / / rw,relatime shared:1 master:2 - ext4 /dev/sda1 rw,errors=remount-ro\n",
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\r\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    MountTable table;
    ReadMountTable(table, MountInfo(line));
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].mountPoint, "/");
    EXPECT_EQ(table[0].fileSystemType, "ext4");
    EXPECT_EQ(table[0].device, "/dev/sda1");
    // The mount options come first, then the super options that are not there yet: "rw" occurs in
    // both lists but once in the result.
    EXPECT_EQ(table[0].options, "rw,relatime,errors=remount-ro");
    EXPECT_EQ(table[0].kind, kLocalMount);
    EXPECT_TRUE(table[0].found);
    EXPECT_TRUE(table[0].uuid.empty());
  }
}

TEST_F(MountsTest, MtabLinesAndLinesThatAddNothing) {
  MountTable table;
  // Two of the five lines count. The second has an empty device, the third an empty mount point
  // because of its two spaces, and the last has no line end. The nfs4 line ends in a bare carriage
  // return, which counts as a line end.
  ReadMountTable(table, Mtab("/dev/sda1 / ext4 rw 0 0\n"
                             " /nodevice ext4 rw 0 0\n"
                             "/dev/sdb1  ext4 rw 0 0\n"
                             "server:/export /mnt/nfs nfs4 rw\r"
                             "/dev/sdc1 /lost ext4 rw 0 0"));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].device, "/dev/sda1");
  EXPECT_EQ(table[0].mountPoint, "/");
  EXPECT_EQ(table[0].fileSystemType, "ext4");
  EXPECT_EQ(table[0].options, "rw");
  EXPECT_EQ(table[1].mountPoint, "/mnt/nfs");
  EXPECT_EQ(table[1].kind, kNetworkMount);

  // A symbolic link is not a plain mtab: mountinfo first, then the mtab through the link.
  ASSERT_EQ(::symlink((dir / "mtab").c_str(), (dir / "mtab-link").c_str()), 0);
  MountTableFiles linked;
  linked.mtab = dir / "mtab-link";
  linked.mountinfo = dir / "no-mountinfo";
  EXPECT_TRUE(IsMtabNotPlainFile(linked.mtab));
  ReadMountTable(table, linked);
  // The table still held two entries from the first read. Two and not four shows that a read
  // replaces the content, and the next read, which finds no file, empties it.
  EXPECT_EQ(table.size(), 2u);

  MountTableFiles none;
  none.mtab = dir / "none";
  none.mountinfo = dir / "none";
  ReadMountTable(table, none);
  EXPECT_TRUE(table.empty());
}

TEST_F(MountsTest, KindsFromTheFileSystemType) {
  struct Case {
    const char* type;
    std::int32_t kind;
  };
  // The type has to match in full: "nf" is only the start of "nfs" and stays local, as does a type
  // with no special kind such as "ext4".
  const Case cases[] = {{"nfs", kNetworkMount},  {"nfs4", kNetworkMount},  {"autofs", kAutomounter},
                        {"iso9660", kLocalMount}, {"msdos", kRemovableMount}, {"hsfs", kOpticalMount},
                        {"ext4", kLocalMount},    {"nf", kLocalMount}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(MountEntry("/dev/x", "/m", c.type, "rw").kind, c.kind);
  }
}

TEST_F(MountsTest, PathIsMatchedToTheLastMountOnItsDevice) {
  CreateDirectory(Loc(dir / "bind"));
  CreateDirectory(Loc(dir / "export"));
  CreateDirectory(Loc(dir / "export/x"));
  CreateDirectory(Loc(dir / "exportother"));
  // The order of the lines matters, as later matches win. The directory cd is never created, so
  // the last line names a mount point that does not exist and must not disturb the lookups.
  const std::string info = "1 0 8:1 / / rw - ext4 /dev/root rw\n"
                           "2 1 8:1 / " + dir / "bind" + " rw - ext4 /dev/bound rw\n"
                           "3 1 0:9 / " + dir / "export" + " rw - nfs server:/e rw\n"
                           "4 1 0:9 / " + dir / "cd" + " rw - autofs auto rw\n";
  const MountTableFiles files = MountInfo(info);

  // Every scratch directory shares one device: the last local line wins.
  MountEntry m = MountForPath(Loc(dir / "bind"), files);
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.device, "/dev/bound");
  // Under the network mount point by its text: the network entry, which comes later.
  EXPECT_EQ(MountForPath(Loc(dir / "export/x"), files).device, "server:/e");
  EXPECT_EQ(MountForPath(Loc(dir / "export"), files).device, "server:/e");
  // A sibling whose name only begins with the mount point's is not under it.
  EXPECT_EQ(MountForPath(Loc(dir / "exportother"), files).device, "/dev/bound");

  // A path that does not exist, or a system without any table, gives an entry with found false and
  // no exception.
  EXPECT_FALSE(MountForPath(Loc(dir / "missing"), files).found);
  MountTableFiles none;
  none.mtab = dir / "none";
  none.mountinfo = dir / "none";
  EXPECT_FALSE(MountForPath(Loc(dir.Path()), none).found);
}

TEST_F(MountsTest, VolumeIdentifierLibraryIsLoadedByName) {
  const MountEntry entry("/dev/does-not-exist", "/", "ext4", "rw");
  // The two failures are told apart: the first library cannot be loaded, while libc loads but
  // lacks the functions looked up in it.
  EXPECT_THROW(GetVolumeUUID(entry, "libdoes-not-exist.so.1"), FailedLoadLibblkid);
  EXPECT_THROW(GetVolumeUUID(entry, "libc.so.6"), BlkIdDlsymFailure);

  // This only probes whether the library is installed, so that the test is skipped and not failed
  // where it is absent.
  void* blkid = ::dlopen("libblkid.so.1", RTLD_NOW);
  if (blkid == nullptr) GTEST_SKIP() << "libblkid.so.1 is not installed";
  ::dlclose(blkid);
  // The device does not exist, which gives an empty identifier and no exception.
  EXPECT_EQ(GetVolumeUUID(entry), "");
}

}  // namespace
