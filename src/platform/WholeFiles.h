#pragma once
// Small files in one call. Writing puts the caller's bytes on disk exactly as
// they are (no byte-order mark, no conversion). A byte-order mark at the
// start of a text names its encoding; DetectByteOrderMark recognises one, and
// the whole-text reader (encoding/TextFiles.h) and the file line loop use it.
//
//   WriteWholeFile(ByteRange(text), location);   // created or emptied, then written
//   UStringRef<IANANamedTextEncoding> t = DetectByteOrderMark(ByteRange(b, e), IANANamedTextEncoding("UTF-8"));
//
// The writes are not atomic: a failure leaves the file with whatever was
// written before it, and two writers of one file mix their bytes. A file that
// must survive a crash or be read while it is replaced goes through
// FileReplacingDataSink or TemporaryFile (platform/FileSinks.h) instead.
#include <cstdint>
#include <string>

#include "foundation/ByteStreams.h"
#include "foundation/NamedText.h"
#include "platform/FileLocation.h"
#include "platform/FileReaders.h"

// The bytes after a byte-order mark, labelled with the mark's encoding:
// EF BB BF "UTF-8", FF FE 00 00 "UTF-32LE", 00 00 FE FF "UTF-32BE", FF FE
// "UTF-16LE", FE FF "UTF-16BE", tested in this order (the UTF-32LE mark
// begins with the UTF-16LE one). Without a mark: the whole range, labelled
// with the default encoding. The result borrows the caller's bytes.
[[nodiscard]] UStringRef<IANANamedTextEncoding> DetectByteOrderMark(ByteRange bytes,
                                                                   const IANANamedTextEncoding& defaultEncoding);

// Writes the bytes from offset 0 through a FileWriter and closes the path.
void WriteToWritingPath(ByteRange bytes, UnixPlatform::FileWritingPath& path);
// Creates or empties the file, then writes the bytes into it.
void WriteWholeFile(ByteRange bytes, const FileLocation& location);
void WriteToFile(ByteRange bytes, const FileLocation& location);
void WriteStringToFile(const std::string& bytes, const FileLocation& location);
