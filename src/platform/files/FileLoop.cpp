#include "platform/files/FileLoop.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/text/LocaleText.h"
#include "foundation/text/RawByteText.h"
#include "platform/files/FileErrors.h"
#include "platform/locations/FileTypes.h"

namespace UnixPlatform {

namespace {

int DotFilter(const struct dirent* e) {
  const char* n = e->d_name;
  if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) return 0;
  return 1;
}

UStringRef<Local8Bit> NameOf(const struct dirent* e) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(e->d_name);
  return UStringRef<Local8Bit>(b, b + std::strlen(e->d_name));
}

CopiedUString<UTF8> PatternForType(std::int32_t fileType) {
  CopiedUString<UTF8> p(MakeRef("*"));
  p.AppendText(FileTypeEntry(fileType).extension);
  return p;
}

}  // namespace

FileLoop::FileLoop() = default;

FileLoop::FileLoop(const FileLocation& directory, UStringRef<UTF8> pattern) {
  directory_ = directory;
  if (Exists(directory) && IsDirectory(directory)) {
    valid_ = true;
    // No destructor runs for a constructor that throws (a first name that
    // does not convert, say): the listing is freed on the way out.
    OpenGuarded(directory, false, pattern);
  }
}

FileLoop::FileLoop(const FileLocation& directory, std::int32_t fileType)
    : FileLoop(directory, PatternForType(fileType).Ref()) {}

FileLoop::~FileLoop() { FreeEntries(); }

void FileLoop::FreeEntries() {
  if (entries_ != nullptr) {
    for (std::int32_t i = 0; i < count_; ++i) std::free(entries_[i]);
    std::free(entries_);
  }
  entries_ = nullptr;
  count_ = 0;
  index_ = 0;
}

void FileLoop::OpenPlain(const FileLocation& directory, bool allowDangling, UStringRef<UTF8> pattern) {
  directory_ = directory;
  allowDangling_ = allowDangling;
  skipUndecodable_ = false;
  Open(pattern, allowDangling);
}

void FileLoop::OpenWithOptions(const FileLocation& directory, UStringRef<UTF8> pattern, bool rawNames, bool rawFallback,
                               bool allowDangling) {
  directory_ = directory;
  skipUndecodable_ = true;
  rawNames_ = rawNames || directory.IsRaw();
  rawFallback_ = rawFallback || directory.IsRaw();
  allowDangling_ = allowDangling;
  Open(pattern, allowDangling);
}

void FileLoop::OpenGuarded(const FileLocation& directory, bool allowDangling, UStringRef<UTF8> pattern) {
  try {
    OpenPlain(directory, allowDangling, pattern);
  } catch (...) {
    FreeEntries();
    throw;
  }
}

void FileLoop::ReadEntries() {
  FreeEntries();
  const LocalPathString path = directory_.ToPathString();
  struct dirent** list = nullptr;
  const int n = ::scandir(path.CStr(), &list, DotFilter, alphasort);
  if (n < 0) return;  // unreadable or gone: the loop simply has no entries
  if (n == 0) {
    std::free(list);
    return;
  }
  entries_ = list;
  count_ = n;
}

void FileLoop::FilterEntries(UStringRef<UTF8> pattern) {
  const UStringRef<Binary8Bit> pat(pattern.Begin(), pattern.Begin() + pattern.Length());
  // Decide every entry first, so a conversion error leaves the list intact
  // for the destructor to free.
  bool* keep = static_cast<bool*>(std::calloc(static_cast<std::size_t>(count_), sizeof(bool)));
  if (keep == nullptr) {
    FreeEntries();
    throw std::bad_alloc();
  }
  std::int32_t matches = 0;
  try {
    for (std::int32_t i = 0; i < count_; ++i) {
      const UStringRef<Local8Bit> name = NameOf(entries_[i]);
      bool match;
      if (directory_.IsRaw()) {
        match = WildcardMatch(UStringRef<Binary8Bit>(name.Begin(), name.Begin() + name.Length()), pat);
      } else {
        CopiedUString<UTF8> text;
        try {
          text = Local8BitToUTF8(name);
        } catch (const std::bad_alloc&) {
          throw;
        } catch (...) {
          if (!skipUndecodable_) throw;
          continue;
        }
        match = WildcardMatch(text.Ref(), pattern);
      }
      if (match) {
        keep[i] = true;
        ++matches;
      }
    }
  } catch (...) {
    std::free(keep);
    throw;
  }
  if (matches == 0) {
    std::free(keep);
    FreeEntries();
    return;
  }
  auto** kept = static_cast<struct dirent**>(std::malloc(sizeof(struct dirent*) * static_cast<std::size_t>(matches)));
  if (kept == nullptr) {
    std::free(keep);
    FreeEntries();
    throw std::bad_alloc();
  }
  std::int32_t k = 0;
  for (std::int32_t i = 0; i < count_; ++i) {
    if (keep[i]) {
      kept[k++] = entries_[i];
    } else {
      std::free(entries_[i]);
    }
  }
  std::free(keep);
  std::free(entries_);
  entries_ = kept;
  count_ = matches;
}

void FileLoop::Open(UStringRef<UTF8> pattern, bool allowDangling) {
  ReadEntries();
  if (entries_ != nullptr && !pattern.IsEmpty()) FilterEntries(pattern);
  index_ = 0;
  if (entries_ == nullptr) return;
  try {
    LoadCurrent(allowDangling);
  } catch (const FileIOError&) {
    Next();
  }
}

void FileLoop::LoadByText(UStringRef<Local8Bit> name, bool allowDangling) {
  const CopiedUString<UTF8> text = Local8BitToUTF8(name);
  const FileLocation loc = FileLocation::Child(directory_, text.Ref());
  const std::int32_t err = FileStats::Query(current_, loc);
  FileStats::RaiseFor(current_, err, allowDangling);
}

void FileLoop::LoadCurrent(bool allowDangling) {
  const UStringRef<Local8Bit> name = NameOf(entries_[index_]);
  if (rawNames_) {
    bool loaded = false;
    try {
      CopiedUString<UTF8> text = Local8BitToUTF8(name);
      // A UTF-8 locale copies the bytes unchecked, so check them here.
      if (IsRepresentableAsUTF8(UStringRef<Binary8Bit>(text.Begin(), text.Begin() + text.Length()))) {
        const FileLocation loc = FileLocation::Child(directory_, text.Ref());
        const std::int32_t err = FileStats::Query(current_, loc);
        FileStats::RaiseFor(current_, err, allowDangling);
        loaded = true;
      }
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
    }
    if (loaded) return;
    if (!rawFallback_) throw FileIOError(0);
    const FileLocation loc =
        FileLocation::RawChild(directory_, UStringRef<Binary8Bit>(name.Begin(), name.Begin() + name.Length()));
    const std::int32_t err = FileStats::Query(current_, loc);
    FileStats::RaiseFor(current_, err, allowDangling);
    return;
  }
  if (skipUndecodable_) {
    try {
      LoadByText(name, allowDangling);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      throw FileIOError(0);
    }
    return;
  }
  LoadByText(name, allowDangling);
}

bool FileLoop::HasEntry() const { return valid_ && entries_ != nullptr && index_ < count_; }

const FileStats& FileLoop::GetCurrent() {
  if (!valid_) throw FileLoopUninitialized();
  if (entries_ == nullptr || index_ >= count_) throw InvalidIteratorPosition();
  returned_ = current_;
  return returned_;
}

void FileLoop::Next() {
  if (entries_ == nullptr || index_ >= count_) return;
  for (++index_; index_ < count_; ++index_) {
    try {
      LoadCurrent(allowDangling_);
      return;
    } catch (const FileIOError&) {
      // Vanished since the listing, dangling, or undecodable: skip it.
    }
  }
  FreeEntries();
}

bool WildcardMatch(UStringRef<Binary8Bit> name, UStringRef<Binary8Bit> pattern) {
  // Iterative form of the recursive definition: on a mismatch, go back to the
  // last '*' and let it swallow one more byte. Linear in practice and never
  // exponential, whatever the pattern.
  const std::uint64_t n = name.Length(), m = pattern.Length();
  std::uint64_t i = 0, j = 0;
  std::uint64_t starJ = UINT64_MAX, starI = 0;
  while (i < n) {
    if (j < m && pattern[j] == '*') {
      starJ = j++;
      starI = i;
    } else if (j < m && (pattern[j] == '?' || pattern[j] == name[i])) {
      ++i;
      ++j;
    } else if (starJ != UINT64_MAX) {
      j = starJ + 1;
      i = ++starI;
    } else {
      return false;
    }
  }
  while (j < m && pattern[j] == '*') ++j;
  return j == m;
}

void SplitPathPattern(UStringRef<UTF8> path, FileLocation& directory, CopiedUString<UTF8>& pattern) {
  if (path.IsEmpty()) throw EmptyFileLocationError(0);
  const std::uint64_t n = path.Length();
  std::uint64_t split = n;  // index of the last '/', or n when there is none
  bool wild = false;
  for (std::uint64_t i = n; i > 0; --i) {
    const std::uint8_t c = path[i - 1];
    if (c == '/') {
      split = i - 1;
      break;
    }
    if (c == '*' || c == '?') wild = true;
  }
  if (!wild) {
    directory = FileLocation(path);
    pattern.Clear();
    return;
  }
  if (split == n) {
    directory = FileLocation();
    pattern = CopiedUString<UTF8>(path);
    return;
  }
  directory = split == 0 ? FileLocation(MakeRef("/")) : FileLocation(path.Slice(0, split));
  pattern = CopiedUString<UTF8>(path.Slice(split + 1, n));
}

}  // namespace UnixPlatform
