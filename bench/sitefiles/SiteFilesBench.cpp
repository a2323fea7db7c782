// Site file bench, one measurement per process so peak memory belongs to it:
//
//   bench_sitefiles make-list PKI N FILE    a signed list of N entries
//   bench_sitefiles read-list PKI FILE      read and merge it in signed mode:
//                                           "entries seconds peak-KiB"
//   bench_sitefiles pack IN OUT             "##SC001" of IN: "seconds"
//   bench_sitefiles unpack IN               read it back: "seconds bytes"
//   bench_sitefiles archive WAY DIR OUT     the compressed archive of DIR's
//                                           files, as a site's is rebuilt,
//                                           "one-by-one" (each file opened
//                                           and read at its turn) or
//                                           "read-ahead": "seconds"
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/setup/CryptoSetup.h"
#include "deployment/DeploymentMaker.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FilesReadAhead.h"
#include "sites/archives/Archives.h"
#include "sites/archives/CompressedFiles.h"
#include "sites/filelists/FileListMessages.h"
#include "sites/masthead/Masthead.h"
#include "sites/trust/SiteContentPolicies.h"

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Used by read-list alone, and called there before the masthead and the signature policy are set
// up.
void SetUpCrypto() {
  ::setenv("VLT_LIBPATH", "/nonexistent/vlt-bench-module-directory", 1);
  SetFIPSMode(FIPSMode::Off, false);
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments the mode is empty, matches no branch and ends at the usage text. Each branch
  // also checks the exact argument count, so a known mode with too few or too many arguments ends
  // there too.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make-list" && argc == 5) {
    deployment::FileListOptions o;
    o.headers = {{"Version", "7"}, {"Source-Versions", "3,1"}};
    const long n = std::atol(argv[3]);
    o.entries.reserve(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
      // Stepping by a prime modulo n scatters the names instead of writing them in order: for n =
      // 10000 they begin file-0, file-7919, file-5838. No name repeats unless n is a multiple of
      // 7919.
      const std::string name = "file-" + std::to_string((i * 7919) % n) + ".bin";
      // The hashes are filler of the right length, 64 and 40 hex digits. Only the name, the URL
      // and the size differ between entries.
      o.entries.push_back({{"type", "FILE"},
                           {"name", name},
                           {"url", "http://example.test/site/files/" + name},
                           {"modified", "Sun, 13 Dec 2026 10:00:00 +0000"},
                           {"size", std::to_string(1000 + i)},
                           {"hashinfo", "sha256," + std::string(64, 'a')},
                           {"sha1", std::string(40, 'b')},
                           {"creation-versions", "1,1"},
                           {"modification-versions", "3,1"}});
    }
    o.pkiDirectory = argv[2];
    o.signerName = "actionsite";
    o.chainNames = {"actionsite-registrar-sha256"};
    std::ofstream(argv[4], std::ios::binary) << deployment::MakeFileList(o);
    return 0;
  }
  if (mode == "read-list" && argc == 4) {
    SetUpCrypto();
    deployment::MastheadOptions options;
    options.pkiDirectory = argv[2];
    Masthead masthead;
    // The masthead is made in memory from the PKI folder given, so the list must have been signed
    // from the same folder. This happens before the clock starts.
    masthead.LoadFromData(deployment::MakeMasthead(options), ActionSiteMastheads);
    FileListSignaturePolicy policy(true, 0, false, false, "");
    policy.SetMasthead(masthead);
    const auto start = std::chrono::steady_clock::now();
    STDFileList list(true);
    // Setting BENCH_UNSIGNED to any value, even an empty one, passes no policy, which allows a
    // comparison with the signed read.
    ReadFileListFile(FileLocation(MakeRef(std::string(argv[3]))), list,
                     std::getenv("BENCH_UNSIGNED") != nullptr ? nullptr : &policy);
    const double seconds = Since(start);
    rusage usage{};
    // The peak covers the whole process so far, including the crypto and masthead setup. On Linux
    // ru_maxrss is in KiB.
    getrusage(RUSAGE_SELF, &usage);
    std::cout << list.EntryCount() << " " << seconds << " " << usage.ru_maxrss << "\n";
    return 0;
  }
  if (mode == "pack" && argc == 4) {
    const auto start = std::chrono::steady_clock::now();
    CompressFile(FileLocation(MakeRef(std::string(argv[2]))), FileLocation(MakeRef(std::string(argv[3]))));
    std::cout << Since(start) << "\n";
    return 0;
  }
  if (mode == "unpack" && argc == 3) {
    const auto start = std::chrono::steady_clock::now();
    const FileLocation input(MakeRef(std::string(argv[2])));
    // The decompressing reader draws on this file, so the file is declared first and destroyed
    // last.
    UnixPlatform::FileReadingPath file(input);
    CompressedFileReader reader(file);
    static std::uint8_t buffer[1 << 16];
    std::uint64_t total = 0;
    while (reader.HasData()) {
      // A new cursor each round reuses the same 64 KiB, so the unpacked data is dropped and only
      // counted. How far the read moved the cursor is the number of bytes delivered.
      ByteCursor cursor(buffer, buffer + sizeof buffer);
      reader.Read(cursor);
      total += static_cast<std::uint64_t>(cursor.current - buffer);
    }
    std::cout << Since(start) << " " << total << "\n";
    return 0;
  }
  if (mode == "archive" && argc == 5) {
    const std::string way = argv[2];
    if (way != "one-by-one" && way != "read-ahead") return 2;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(argv[3])) names.push_back(entry.path().string());
    // Directory iteration has no defined order. Sorting gives both ways the same sequence of
    // files, so their times can be compared.
    std::sort(names.begin(), names.end());
    std::vector<FileLocation> files;
    // Each string serves twice: first as the full path that locates the file, then cut to its last
    // part as the name in the archive. Both vectors keep the same index for a file.
    for (std::string& name : names) {
      files.emplace_back(MakeRef(name));
      name = std::filesystem::path(name).filename().string();
    }
    // One fixed time for every entry keeps the files' own times out of the archive.
    const TimePoint modified = 1796731200LL * 1000000;
    const auto start = std::chrono::steady_clock::now();
    UnixPlatform::FileWritingPath out(FileLocation(MakeRef(std::string(argv[4]))),
                                      UnixPlatform::FileWritingPath::kTruncate);
    ArchiveWriter writer(out, false, false);
    writer.SetEffort(CompressedFileWriter::Effort::Fast);
    if (way == "one-by-one") {
      for (std::size_t i = 0; i < files.size(); ++i) writer.AddFile(files[i], MakeRef(names[i]), modified);
    } else {
      // The callback refers to the vector of files, which outlives the read-ahead object. Take()
      // is given no index, so the loop pairs its results with the names by order alone.
      FilesReadAhead ahead(files.size(), [&](std::size_t i) { return files[i]; });
      for (std::size_t i = 0; i < files.size(); ++i) writer.AddFile(ahead.Take(), MakeRef(names[i]), modified);
    }
    // The archive is finished before its file is closed, and the clock is read after both, so the
    // final writes count in the time.
    writer.Finish();
    out.Close();
    std::cout << Since(start) << "\n";
    return 0;
  }
  std::cerr << "usage: bench_sitefiles make-list PKI N FILE | read-list PKI FILE | pack IN OUT | unpack IN"
               " | archive one-by-one|read-ahead DIR OUT\n";
  return 2;
}
