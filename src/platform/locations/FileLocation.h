#pragma once
// FileLocation: the currency of every file operation. A location is a path
// held as UTF-8 text, or, when the operating system handed back a name that is
// not text in the locale's character set, as raw bytes, so that such entries
// can still be listed, moved and deleted.
//
//   FileLocation dir(MakeRef("/var/opt/VLTRelay"));
//   FileLocation file = FileLocation::Child(dir, MakeRef("a.xml"));   // "/var/opt/VLTRelay/a.xml"
//   file.Parent();                                                    // dir again
//
// Child() joins names without looking at them; a name that comes from outside
// (a request, a peer, a downloaded list) goes through SafeChild() or
// SafeDescendant(), which refuse "..", ".", separators and NUL bytes. No path
// with a NUL byte ever reaches a system call: ToPathString() refuses it.
#include <cstdint>

#include "foundation/text/Encodings.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

using RawBytes = CopiedUString<Binary8Bit>;

class LineReceiver;
class MessageReceiver;

// The last component of a location, as text or as raw bytes (at most one of
// the two is non-empty).
class FileName {
 public:
  FileName() = default;
  static FileName FromText(UStringRef<UTF8> text);
  static FileName FromRaw(UStringRef<Binary8Bit> bytes);

  bool IsEmpty() const { return text_.IsEmpty() && raw_.IsEmpty(); }
  bool IsRaw() const { return !raw_.IsEmpty(); }
  const CopiedUString<UTF8>& Text() const { return text_; }
  const RawBytes& Raw() const { return raw_; }
  // The raw bytes when set, else the bytes of the text.
  UStringRef<Binary8Bit> Bytes() const;

  // Checks of the name's form (platform/locations/FileNameChecks.h). Each looks at the
  // name as UTF-8 text (a raw name that is not valid UTF-8 raises
  // UnrepresentableBinaryStringU8) and compares bytes exactly, or ignoring
  // the case of ASCII letters when ignoreCase is set. Names returned are in
  // text form.
  //
  //   FileName::FromText(MakeRef("report_01.xml")).RemovePrefix(MakeRef("report"))   // "_01.xml"
  //   FileName::FromText(MakeRef("a.xml")).RemoveExtension(MakeRef("xml"))           // "a."
  [[nodiscard]] bool HasPrefix(UStringRef<UTF8> prefix, bool ignoreCase = false) const;
  // PrefixDoesNotMatch, or IllegalFileName when the prefix is the whole name.
  FileName RemovePrefix(UStringRef<UTF8> prefix, bool ignoreCase = false) const;
  [[nodiscard]] bool HasSuffix(UStringRef<UTF8> suffix, bool ignoreCase = false) const;
  // The suffix, preceded by a '.' in the name unless it begins with one.
  [[nodiscard]] bool HasExtension(UStringRef<UTF8> extension, bool ignoreCase = false) const;
  // ExtensionDoesNotMatch, or IllegalFileName when the extension is the
  // whole name. The '.' before an extension given without one stays.
  FileName RemoveExtension(UStringRef<UTF8> extension, bool ignoreCase = false) const;
  // The text before the last '.' ("a.b" of "a.b.c"); the whole name without
  // a '.'; empty when the only '.' is the first byte.
  CopiedUString<UTF8> WithoutLastExtension() const;
  // The ASCII digits at the start; IllegalFileName when there are none.
  FileName LeadingDigits() const;
  // The file-type number of the extension from the last '.' on (or of the
  // whole name without a '.').
  std::int32_t ExtensionKind() const;
  // The directory loop's wildcard match on the name.
  [[nodiscard]] bool Matches(UStringRef<UTF8> pattern) const;

 private:
  CopiedUString<UTF8> text_;
  RawBytes raw_;
};

// A NUL-terminated path in the locale's character set, ready for a system
// call. Short paths (under 64 bytes) stay inside the object.
class LocalPathString {
 public:
  explicit LocalPathString(UStringRef<Local8Bit> bytes);
  const char* CStr() const { return reinterpret_cast<const char*>(bytes_.Begin()); }
  // The path without its terminating NUL.
  UStringRef<Local8Bit> Ref() const { return UStringRef<Local8Bit>(bytes_.Begin(), bytes_.End() - 1); }
  std::uint64_t Length() const { return bytes_.Length() - 1; }

 private:
  CopiedUString<Local8Bit> bytes_;  // the path followed by one NUL unit
};

// A NUL-terminated copy of UTF-8 text converted to the locale's character set.
// Throws the locale conversion error when the locale cannot represent it.
LocalPathString MakeCopiedUString(UStringRef<UTF8> text);

class FileLocation {
 public:
  FileLocation() = default;
  // The text as the path; one trailing '/' is dropped unless the text is "/".
  explicit FileLocation(UStringRef<UTF8> text);
  static FileLocation FromString(CopiedUString<UTF8>&& text);
  // A path produced by a system call (locale character set, NUL-terminated).
  // Held as text when it converts to valid UTF-8, else as raw bytes.
  static FileLocation FromLocalPath(const char* path);
  static FileLocation FromRawBytes(UStringRef<Binary8Bit> bytes);

  // Joins a name to a parent: leading and trailing '/' of the name are
  // trimmed, inner ones kept. The name is NOT checked: callers with names from
  // outside input use SafeChild().
  static FileLocation Child(const FileLocation& parent, UStringRef<UTF8> name);
  static FileLocation RawChild(const FileLocation& parent, UStringRef<Binary8Bit> name);

  // True for a name that may be joined to a directory without leaving it:
  // non-empty valid UTF-8, not "." or "..", no '/', '\' or NUL byte.
  [[nodiscard]] static bool IsSafeFileName(UStringRef<UTF8> name);
  // Child() for a name from outside input; InvalidFileLocation (carrying the
  // base) when IsSafeFileName() refuses it.
  static FileLocation SafeChild(const FileLocation& base, UStringRef<UTF8> name);
  // The same for a relative path of several names separated by '/'; empty
  // components are ignored, every other one must pass IsSafeFileName(). An
  // empty path or one made only of separators gives the base itself.
  static FileLocation SafeDescendant(const FileLocation& base, UStringRef<UTF8> relative);

  bool IsEmpty() const { return text_.IsEmpty() && raw_.IsEmpty(); }
  bool IsRaw() const { return !raw_.IsEmpty(); }
  // EmptyFileLocationError for the empty location.
  bool IsRoot() const;
  FileLocation Parent() const;
  FileName GetName() const;

  // Byte-wise three-way comparison of the path bytes; the empty path first.
  // A raw and a text location with the same bytes are equal.
  static int Compare(const FileLocation& a, const FileLocation& b);
  int CompareWith(const FileLocation& other) const { return Compare(*this, other); }
  // True when inner is this location or lies below it. Dot components are
  // resolved first, so "/a/../b" is not inside "/a".
  bool Contains(const FileLocation& inner) const;
  bool StrictlyContains(const FileLocation& inner) const;

  // The path for system calls. Throws the locale conversion error when the
  // text cannot be represented, and InvalidFileLocation for a path holding a
  // NUL byte (it would name another file).
  LocalPathString ToPathString() const;
  // The location for messages: the text, or for raw bytes their hexadecimal
  // digits followed by " (UTF8: ...)" when they are valid UTF-8.
  CopiedUString<UTF8> ToText() const;
  CopiedUString<UTF8> ToTextCopy() const { return ToText(); }

  const CopiedUString<UTF8>& Text() const { return text_; }
  const RawBytes& Raw() const { return raw_; }
  std::int32_t RawParentLength() const { return rawParentLength_; }
  // The raw bytes when set, else the bytes of the text.
  UStringRef<Binary8Bit> PathBytes() const;

  // The file's lines (through a LineMaker), or its header fields and body
  // (through a MessageMaker), from the first offset to the end of the file or
  // up to, not including, the last offset. Defined with the other file
  // feeding operations (platform/files/FileFeeding.h), which say what they raise.
  static void ReadLines(const FileLocation& location, LineReceiver& lines, std::uint64_t first = 0);
  static void ReadMessages(const FileLocation& location, MessageReceiver& message, std::uint64_t first = 0);
  static void ReadLinesInRange(const FileLocation& location, LineReceiver& lines, std::uint64_t first,
                               std::uint64_t last);
  static void ReadMessagesInRange(const FileLocation& location, MessageReceiver& message, std::uint64_t first,
                                  std::uint64_t last);

  friend bool operator==(const FileLocation& a, const FileLocation& b) { return Compare(a, b) == 0; }
  friend bool operator!=(const FileLocation& a, const FileLocation& b) { return Compare(a, b) != 0; }
  friend bool operator<(const FileLocation& a, const FileLocation& b) { return Compare(a, b) < 0; }

 private:
  CopiedUString<UTF8> text_;
  RawBytes raw_;
  std::int32_t rawParentLength_ = 0;
};
