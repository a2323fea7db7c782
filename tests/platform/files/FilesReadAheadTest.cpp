#include "platform/files/FilesReadAhead.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

std::string Content(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 37 + seed * 101) % 251);
  return bytes;
}

const FilesReadAhead::Window Windows[] = {
    {4, 4096, 3000, 3},
    {1, 1, 3000, 2},
    {16, 1 << 20, 3000, 0},
    {7, 1 << 20, 3000, 8},
};

std::string Describe(const FilesReadAhead::Window& w) {
  return std::to_string(w.files) + " files, " + std::to_string(w.bytes) + " bytes, " + std::to_string(w.threads) +
         " threads";
}

// Files come in list order, each with its own content when it was small and
// plain enough to be read ahead, and no file is started further ahead of
// the consumer than the window allows.
TEST(FilesReadAhead, HandsOverEachFileInOrderWithinTheWindow) {
  testsupport::ScratchDirectory scratch;
  std::vector<std::string> paths;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 60; ++i) {
    sizes.push_back(i % 10 == 9 ? 3001 : i % 10 == 4 ? 0 : 200 + i * 41);
    paths.push_back(scratch / ("f" + std::to_string(i)));
    testsupport::WriteFileBytes(paths.back(), Content(sizes.back(), i));
  }
  ::mkdir((scratch / "folder").c_str(), 0755);
  paths.push_back(scratch / "folder");
  sizes.push_back(0);
  for (const FilesReadAhead::Window& window : Windows) {
    SCOPED_TRACE(Describe(window));
    std::atomic<std::size_t> taken{0};
    std::atomic<std::size_t> furthest{0};
    {
      FilesReadAhead files(paths.size(), [&](std::size_t i) {
        // Started while at most `files` are held: file i needs the one
        // `files` before it taken (the consumer counts it just after).
        const std::size_t ahead = i - std::min(i, taken.load());
        std::size_t seen = furthest.load();
        while (ahead > seen && !furthest.compare_exchange_weak(seen, ahead)) {
        }
        return FileLocation(MakeRef(paths[i]));
      }, window);
      for (std::size_t i = 0; i < paths.size(); ++i) {
        const FilesReadAhead::File file = files.Take();
        taken = i + 1;
        EXPECT_EQ(file.location, FileLocation(MakeRef(paths[i]))) << i;
        const bool small = sizes[i] > 0 && sizes[i] <= window.largestFile && i + 1 < paths.size();
        EXPECT_EQ(file.read, small) << i;
        const std::string content(file.content.begin(), file.content.end());
        EXPECT_TRUE(content == (small ? Content(sizes[i], i) : std::string())) << i;
      }
    }
    EXPECT_LE(furthest.load(), window.files);
  }
}

// What locating a file throws comes out of Take at that file's turn, after
// every file before it, whatever was located first; a consumer that stops
// there leaves nothing running.
TEST(FilesReadAhead, RaisesALocateFailureAtItsTurn) {
  testsupport::ScratchDirectory scratch;
  const std::string path = scratch / "file";
  testsupport::WriteFileBytes(path, "content");
  for (const std::size_t failing : {std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{39}}) {
    for (const FilesReadAhead::Window& window : Windows) {
      SCOPED_TRACE("failing at " + std::to_string(failing) + ", " + Describe(window));
      // A later file fails too, and on the reading threads it is usually
      // located before the consumer gets to the first one.
      FilesReadAhead files(40, [&](std::size_t i) {
        if (i == failing || i == failing / 2 + 20) throw std::runtime_error("file " + std::to_string(i));
        return FileLocation(MakeRef(path));
      }, window);
      std::size_t i = 0;
      try {
        for (; i < 40; ++i) EXPECT_TRUE(files.Take().read);
        ADD_FAILURE() << "no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(i, failing);
        EXPECT_EQ(std::string(e.what()), "file " + std::to_string(failing));
      }
    }
  }
}

}  // namespace
