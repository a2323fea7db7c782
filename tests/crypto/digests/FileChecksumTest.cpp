/*
 * Checks that a file's checksum equals that of the same bytes in memory, and that the file is read
 * when Checksum is called.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "crypto/digests/ChecksumReceiver.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileStats.h"
#include "support/TestSupport.h"

namespace {

std::uint32_t InMemory(const std::string& bytes) {
  ChecksumReceiver checksum;
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  checksum.ReceiveRange(b, b + bytes.size());
  return checksum.Checksum();
}

TEST(FileChecksum, IsTheChecksumOfTheWholeContent) {
  testsupport::ScratchDirectory dir;
  std::string large;  // several reads of the file
  // i * 7 alone would repeat every 256 bytes. Adding i / 256 shifts each further block by one, so
  // blocks read twice or in the wrong order would show.
  for (int i = 0; i < 20000; ++i) large.push_back(static_cast<char>(i * 7 + i / 256));
  const struct {
    std::string content;
    std::uint32_t checksum;
  } cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xFC891918u},  // the CRC-32/BZIP2 check value
      {large, InMemory(large)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    testsupport::WriteFileBytes(dir / "f", c.content);
    // Made anew for each case, because the same path is overwritten with other content.
    const FileStats stats(FileLocation(MakeRef(dir / "f")));
    EXPECT_EQ(stats.Checksum(), c.checksum);
  }
}

TEST(FileChecksum, AFileThatIsGoneRaisesTheFileError) {
  testsupport::ScratchDirectory dir;
  testsupport::WriteFileBytes(dir / "f", "x");
  const FileStats stats(FileLocation(MakeRef(dir / "f")));
  // The file goes away after stats was built, so the error has to come from the read itself.
  ASSERT_EQ(std::remove((dir / "f").c_str()), 0);
  EXPECT_THROW((void)stats.Checksum(), FileNotFoundError);
}

}  // namespace
