#pragma once
// Small files in one call. Writing puts the caller's bytes on disk exactly as
// they are (no byte-order mark, no conversion). A byte-order mark at the
// start of a text names its encoding; DetectByteOrderMark recognises one, and
// the whole-text reader (encoding/TextFiles.h) and the file line loop use it.
//
//   WriteWholeFile(ByteRange(text), location);   // replaced in one step
//   UStringRef<IANANamedTextEncoding> t = DetectByteOrderMark(ByteRange(b, e), IANANamedTextEncoding("UTF-8"));
//
// A whole-file write replaces the file in one step: the bytes go to a new
// file in the same directory (unnamed where the file system allows, else
// "veltro" and six random characters), which is flushed to the disk and
// renamed over the target. Readers, and whoever looks after a crash or a
// failure at any moment, find the old content or the new, never an empty or
// partial file; of two writers of one file, the last rename wins. The new
// file keeps the old one's mode (and owner, where allowed); a symbolic link
// at the location stays and its target is replaced. A hard link to the old
// file keeps the old content. Writing into a file in place, where that is
// wanted, is WriteToWritingPath on a path the caller opened.
#include <cstdint>
#include <string>

#include "foundation/streams/ByteStreams.h"
#include "foundation/text/NamedText.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileReaders.h"

// The bytes after a byte-order mark, labelled with the mark's encoding:
// EF BB BF "UTF-8", FF FE 00 00 "UTF-32LE", 00 00 FE FF "UTF-32BE", FF FE
// "UTF-16LE", FE FF "UTF-16BE", tested in this order (the UTF-32LE mark
// begins with the UTF-16LE one). Without a mark: the whole range, labelled
// with the default encoding. The result borrows the caller's bytes.
[[nodiscard]] UStringRef<IANANamedTextEncoding> DetectByteOrderMark(ByteRange bytes,
                                                                   const IANANamedTextEncoding& defaultEncoding);

// Writes the bytes from offset 0 through a FileWriter and closes the path.
void WriteToWritingPath(ByteRange bytes, UnixPlatform::FileWritingPath& path);
// Makes the bytes the file's whole content, creating it when missing (mode
// 0666 less the umask); see above. The mapped file errors on failure, with
// the old file untouched.
void WriteWholeFile(ByteRange bytes, const FileLocation& location);
void WriteToFile(ByteRange bytes, const FileLocation& location);
void WriteStringToFile(const std::string& bytes, const FileLocation& location);
