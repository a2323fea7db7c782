#pragma once
// Helpers shared by the fuzz targets in tests/fuzz/.
//
//   FeedInPieces(data, size, [&](const std::uint8_t* b, const std::uint8_t* e) {
//     parser.ReceiveText(b, e);
//   });
//   if (whole != pieces) FuzzFailure("split changes the result");
#include <dirent.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// Ends the run the way a crash does, so libFuzzer keeps the input that caused it.
[[noreturn]] inline void FuzzFailure(const char* what) {
  std::fprintf(stderr, "fuzz target failure: %s\n", what);
  std::abort();
}

// A private directory under /tmp named after the pattern ("/tmp/vlt-fuzz-x-XXXXXX"),
// made once per process; targets that write files keep them below it.
inline std::string MakeFuzzScratchDirectory(std::string pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// How many entries a directory holds ("." and ".." not counted): a target
// that writes only into one folder of its scratch directory checks that
// nothing else appeared beside it.
inline int DirectoryEntryCount(const std::string& directory) {
  int count = 0;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    ::closedir(dir);
  }
  return count;
}

// Feeds [data, data + size) to feed(begin, end) in pieces of 1 to 64 bytes.
// The cut points depend only on the input, so a crash reproduces from its file
// alone; inputs of different lengths get different splits.
template <class Feed>
void FeedInPieces(const std::uint8_t* data, std::size_t size, Feed&& feed) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ size;
  for (std::size_t i = 0; i < size && i < 8; ++i) state = state * 31 + data[i];
  std::size_t at = 0;
  while (at < size) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::size_t piece = 1 + static_cast<std::size_t>(state % 64);
    if (piece > size - at) piece = size - at;
    feed(data + at, data + at + piece);
    at += piece;
  }
}

// Splits the input at its first occurrence of separator: the part before and
// the part after (the whole input and an empty text when there is none). Lets
// one input carry two texts, such as a reference and its base URL.
struct FuzzSplit {
  std::string_view first;
  std::string_view second;
};

inline FuzzSplit SplitFuzzInput(const std::uint8_t* data, std::size_t size, char separator = '\n') {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t at = all.find(separator);
  if (at == std::string_view::npos) return {all, std::string_view()};
  return {all.substr(0, at), all.substr(at + 1)};
}
