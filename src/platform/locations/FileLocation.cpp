#include "platform/locations/FileLocation.h"

#include <cstring>
#include <vector>

#include "foundation/text/LocaleText.h"
#include "foundation/text/RawByteText.h"
#include "platform/files/FileErrors.h"

namespace {

constexpr std::uint8_t kSlash = '/';

template <class E>
UStringRef<E> BytesOf(const std::uint8_t* b, std::uint64_t n) {
  return UStringRef<E>(reinterpret_cast<const CodeUnit<E>*>(b), reinterpret_cast<const CodeUnit<E>*>(b) + n);
}

// Drops one trailing '/' from a text of two or more bytes.
void TrimOneTrailingSlash(CopiedUString<UTF8>& text) {
  if (text.Length() >= 2 && text.Begin()[text.Length() - 1] == kSlash) text.SetEnd(text.End() - 1);
}

// [first, last) of name without leading and trailing '/'.
UStringRef<Binary8Bit> TrimSlashes(UStringRef<Binary8Bit> name) {
  const std::uint8_t* b = name.Begin();
  const std::uint8_t* e = b + name.Length();
  while (b < e && *b == kSlash) ++b;
  while (e > b && e[-1] == kSlash) --e;
  return UStringRef<Binary8Bit>(b, e);
}

std::uint64_t LastSlashBefore(const std::uint8_t* p, std::uint64_t n, bool* found) {
  for (std::uint64_t i = n; i > 0; --i) {
    if (p[i - 1] == kSlash) {
      *found = true;
      return i - 1;
    }
  }
  *found = false;
  return 0;
}

[[noreturn]] void ThrowBinaryManipulation() { throw BinaryManipulationNotSupported(); }

bool HasDotComponent(UStringRef<Binary8Bit> path) {
  const std::uint8_t* p = path.Begin();
  const std::uint64_t n = path.Length();
  std::uint64_t start = 0;
  for (std::uint64_t i = 0; i <= n; ++i) {
    if (i == n || p[i] == kSlash) {
      const std::uint64_t len = i - start;
      if ((len == 1 && p[start] == '.') || (len == 2 && p[start] == '.' && p[start + 1] == '.')) return true;
      start = i + 1;
    }
  }
  return false;
}

// Resolves "." and ".." components lexically ("/a/./b/../c" -> "/a/c"); ".."
// at the root stays at the root. Used only for containment tests, which must
// not be fooled by a path that climbs out of its base.
FileLocation Normalised(const FileLocation& loc) {
  const UStringRef<Binary8Bit> path = loc.PathBytes();
  if (!HasDotComponent(path)) return loc;
  const std::uint8_t* p = path.Begin();
  const std::uint64_t n = path.Length();
  const bool absolute = n > 0 && p[0] == kSlash;
  std::vector<UStringRef<Binary8Bit>> parts;
  std::uint64_t start = 0;
  for (std::uint64_t i = 0; i <= n; ++i) {
    if (i != n && p[i] != kSlash) continue;
    UStringRef<Binary8Bit> part(p + start, p + i);
    start = i + 1;
    if (part.IsEmpty() || (part.Length() == 1 && part[0] == '.')) continue;
    if (part.Length() == 2 && part[0] == '.' && part[1] == '.') {
      if (!parts.empty() && !(parts.back().Length() == 2 && parts.back()[0] == '.' && parts.back()[1] == '.')) {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  RawBytes out;
  if (absolute) out.AppendText(kSlash);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.AppendText(kSlash);
    out.AppendText(parts[k]);
  }
  if (out.IsEmpty()) out.AppendText(static_cast<std::uint8_t>('.'));
  if (loc.IsRaw()) return FileLocation::FromRawBytes(out.Ref());
  return FileLocation(RetagBytes<UTF8>(out.Ref()));
}

}  // namespace

// ---- FileName ------------------------------------------------------------

FileName FileName::FromText(UStringRef<UTF8> text) {
  FileName n;
  n.text_ = CopiedUString<UTF8>(text);
  return n;
}

FileName FileName::FromRaw(UStringRef<Binary8Bit> bytes) {
  FileName n;
  n.raw_ = RawBytes(bytes);
  return n;
}

UStringRef<Binary8Bit> FileName::Bytes() const {
  if (!raw_.IsEmpty()) return raw_.Ref();
  return RetagBytes<Binary8Bit>(text_.Ref());
}

// ---- LocalPathString -----------------------------------------------------

LocalPathString::LocalPathString(UStringRef<Local8Bit> bytes) : bytes_(bytes) {
  bytes_.AppendText(static_cast<std::uint8_t>(0));
}

LocalPathString MakeCopiedUString(UStringRef<UTF8> text) {
  const CopiedUString<Local8Bit> local = UTF8ToLocal8Bit(text);
  return LocalPathString(local.Ref());
}

// ---- FileLocation construction -------------------------------------------

FileLocation::FileLocation(UStringRef<UTF8> text) : text_(text) { TrimOneTrailingSlash(text_); }

FileLocation FileLocation::FromString(CopiedUString<UTF8>&& text) {
  FileLocation loc;
  loc.text_ = std::move(text);
  TrimOneTrailingSlash(loc.text_);
  return loc;
}

FileLocation FileLocation::FromLocalPath(const char* path) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(path);
  const std::uint64_t n = std::strlen(path);
  FileLocation loc;
  try {
    CopiedUString<UTF8> text = Local8BitToUTF8(BytesOf<Local8Bit>(b, n));
    // A UTF-8 locale copies the bytes unchecked; text must be text, so a name
    // that is not valid UTF-8 is kept as raw bytes like any undecodable name.
    if (IsRepresentableAsUTF8(RetagBytes<Binary8Bit>(text.Ref()))) {
      loc.text_ = std::move(text);
      return loc;
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
  }
  loc.raw_ = RawBytes(BytesOf<Binary8Bit>(b, n));
  return loc;
}

FileLocation FileLocation::FromRawBytes(UStringRef<Binary8Bit> bytes) {
  FileLocation loc;
  loc.raw_ = RawBytes(bytes);
  return loc;
}

FileLocation FileLocation::Child(const FileLocation& parent, UStringRef<UTF8> name) {
  if (!parent.raw_.IsEmpty()) return RawChild(parent, RetagBytes<Binary8Bit>(name));
  if (parent.text_.IsEmpty()) throw EmptyFileLocationError(0);
  const UStringRef<Binary8Bit> trimmed = TrimSlashes(RetagBytes<Binary8Bit>(name));
  FileLocation out;
  out.text_ = parent.text_;
  if (trimmed.IsEmpty()) return out;
  if (out.text_.Begin()[out.text_.Length() - 1] != kSlash) out.text_.AppendText(kSlash);
  out.text_.AppendText(RetagBytes<UTF8>(trimmed));
  return out;
}

FileLocation FileLocation::RawChild(const FileLocation& parent, UStringRef<Binary8Bit> name) {
  if (parent.IsEmpty()) throw EmptyFileLocationError(0);
  const UStringRef<Binary8Bit> bytes = parent.PathBytes();
  const UStringRef<Binary8Bit> trimmed = TrimSlashes(name);
  FileLocation out;
  out.raw_ = RawBytes(bytes);
  if (trimmed.IsEmpty()) return out;
  const bool endsInSlash = bytes.Last() == kSlash;
  out.rawParentLength_ = static_cast<std::int32_t>(bytes.Length() - (endsInSlash ? 1 : 0));
  if (!endsInSlash) out.raw_.AppendText(kSlash);
  out.raw_.AppendText(trimmed);
  return out;
}

bool FileLocation::IsSafeFileName(UStringRef<UTF8> name) {
  const UStringRef<Binary8Bit> b = RetagBytes<Binary8Bit>(name);
  if (b.IsEmpty()) return false;
  if (b.Length() == 1 && b[0] == '.') return false;
  if (b.Length() == 2 && b[0] == '.' && b[1] == '.') return false;
  if (b.Contains('/') || b.Contains('\\') || b.Contains(0)) return false;
  return IsRepresentableAsUTF8(b);
}

FileLocation FileLocation::SafeChild(const FileLocation& base, UStringRef<UTF8> name) {
  if (base.IsEmpty()) throw EmptyFileLocationError(0);
  if (!IsSafeFileName(name)) throw InvalidFileLocation(base, 0);
  return Child(base, name);
}

FileLocation FileLocation::SafeDescendant(const FileLocation& base, UStringRef<UTF8> relative) {
  if (base.IsEmpty()) throw EmptyFileLocationError(0);
  FileLocation out = base;
  const std::uint8_t* p = relative.Begin();
  const std::uint64_t n = relative.Length();
  std::uint64_t start = 0;
  for (std::uint64_t i = 0; i <= n; ++i) {
    if (i != n && p[i] != kSlash) continue;
    const UStringRef<UTF8> part(p + start, p + i);
    start = i + 1;
    if (part.IsEmpty()) continue;
    if (!IsSafeFileName(part)) throw InvalidFileLocation(base, 0);
    out = Child(out, part);
  }
  return out;
}

// ---- queries -------------------------------------------------------------

UStringRef<Binary8Bit> FileLocation::PathBytes() const {
  if (!raw_.IsEmpty()) return raw_.Ref();
  return RetagBytes<Binary8Bit>(text_.Ref());
}

bool FileLocation::IsRoot() const {
  if (IsEmpty()) throw EmptyFileLocationError(0);
  const UStringRef<Binary8Bit> b = PathBytes();
  return b.Length() == 1 && b[0] == kSlash;
}

FileLocation FileLocation::Parent() const {
  if (IsRoot()) throw RootHasNoParent(*this, 0);
  if (!raw_.IsEmpty() && rawParentLength_ > 0) {
    if (static_cast<std::uint64_t>(rawParentLength_) < raw_.Length()) {
      return FromRawBytes(UStringRef<Binary8Bit>(raw_.Begin(), raw_.Begin() + rawParentLength_));
    }
    ThrowBinaryManipulation();
  }
  const UStringRef<Binary8Bit> b = PathBytes();
  const std::uint64_t n = b.Length();
  bool found = false;
  std::uint64_t split;
  if (b[n - 1] == kSlash) {
    split = n - 1;
    found = true;
  } else {
    split = LastSlashBefore(b.Begin(), n - 1, &found);
  }
  if (!found) throw InvalidFileLocation(*this, 0);
  if (split == 0) return FileLocation(MakeRef("/"));
  const UStringRef<Binary8Bit> head(b.Begin(), b.Begin() + split);
  if (!raw_.IsEmpty()) return FromRawBytes(head);
  return FileLocation(RetagBytes<UTF8>(head));
}

FileName FileLocation::GetName() const {
  if (IsEmpty()) return FileName();
  if (!raw_.IsEmpty() && rawParentLength_ > 0) {
    if (static_cast<std::uint64_t>(rawParentLength_) + 1 >= raw_.Length()) ThrowBinaryManipulation();
    return FileName::FromRaw(UStringRef<Binary8Bit>(raw_.Begin() + rawParentLength_ + 1, raw_.End()));
  }
  const UStringRef<Binary8Bit> b = PathBytes();
  bool found = false;
  const std::uint64_t slash = LastSlashBefore(b.Begin(), b.Length(), &found);
  const UStringRef<Binary8Bit> name(b.Begin() + (found ? slash + 1 : 0), b.End());
  if (!raw_.IsEmpty()) return FileName::FromRaw(name);
  return FileName::FromText(RetagBytes<UTF8>(name));
}

int FileLocation::Compare(const FileLocation& a, const FileLocation& b) {
  const UStringRef<Binary8Bit> x = a.PathBytes();
  const UStringRef<Binary8Bit> y = b.PathBytes();
  const std::uint64_t n = x.Length() < y.Length() ? x.Length() : y.Length();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
  }
  if (x.Length() == y.Length()) return 0;
  return x.Length() < y.Length() ? -1 : 1;
}

bool FileLocation::Contains(const FileLocation& inner) const {
  if (IsEmpty() || inner.IsEmpty()) throw EmptyFileLocationError(0);
  const FileLocation outer = Normalised(*this);
  FileLocation cur = Normalised(inner);
  for (;;) {
    if (Compare(cur, outer) == 0) return true;
    if (cur.IsRoot()) return false;
    cur = cur.Parent();
  }
}

bool FileLocation::StrictlyContains(const FileLocation& inner) const {
  if (Compare(*this, inner) == 0) return false;
  return Contains(inner);
}

LocalPathString FileLocation::ToPathString() const {
  if (!raw_.IsEmpty()) {
    if (raw_.Ref().Contains(0)) throw InvalidFileLocation(*this, 0);
    return LocalPathString(RetagBytes<Local8Bit>(raw_.Ref()));
  }
  if (RetagBytes<Binary8Bit>(text_.Ref()).Contains(0)) throw InvalidFileLocation(*this, 0);
  return MakeCopiedUString(text_.Ref());
}

CopiedUString<UTF8> FileLocation::ToText() const {
  if (raw_.IsEmpty()) return text_;
  CopiedUString<UTF8> out = BinaryToHex(raw_.Ref());
  if (IsRepresentableAsUTF8(raw_.Ref())) {
    out.AppendText(MakeRef(" (UTF8: "));
    out.AppendText(RetagBytes<UTF8>(raw_.Ref()));
    out.AppendText(MakeRef(")"));
  }
  return out;
}
