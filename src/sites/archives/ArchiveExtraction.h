#pragma once
// Unpacks entry archives (a sequence of named files and directories with
// their modification times, optionally "##SC001"-compressed) into a
// destination directory. Each entry:
//
//   ["2"]            the name is UTF-8 (else in the system's multibyte encoding)
//   "1" | "_"        the size field has 8 | 4 bytes
//   L (1 byte)       name length, its zero byte included; 0 ends the archive
//   name             L bytes
//   T (1 byte)       1..255, length of the time text
//   time             date-time text with a zone
//   size             little-endian
//   content          size bytes; none for a directory (a name ending in "/")
//
//   ExtractArchiveFile(upload, scratchDirectory, 20 << 20);
//
// Archives come from outside, so nothing is ever written outside the
// destination: a name that is empty, absolute, or has a ".." component is
// refused (ArchiveEntryNameRefused), symbolic links met on the way are not
// followed, and files are opened without following a link at their place.
// A file's directories are made when the archive has no entry for them.
// Files extracted before a failure stay.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "platform/locations/FileLocation.h"

// An entry name that would leave the destination, or names nothing.
VLT_DECLARE_EXCEPTION(ArchiveEntryNameRefused, FormatError);

// A byte limit of 0 means none; beyond it UntrustedByteLimitExceeded.
void ExtractArchive(DataReader& reader, const FileLocation& destination, std::uint64_t byteLimit);
void ExtractArchiveFile(const FileLocation& archive, const FileLocation& destination, std::uint64_t byteLimit);
