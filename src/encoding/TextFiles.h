#pragma once
// Whole text files as UTF-8. A byte-order mark at the start of the file names
// its encoding (UTF-8, UTF-16 or UTF-32 of either byte order); a file without
// one is taken to be in the encoding the caller names. Meant for small files
// (settings copies, state files, lists, certificates): the whole file is held
// in memory twice, in its own encoding and as UTF-8.
//
//   CopiedUString<UTF8> text = ReadTextFile(location, IANANamedTextEncoding("UTF-8"));
//
// Characters that are well formed but have no Unicode mapping become U+FFFD;
// malformed bytes for the file's encoding throw CharacterSetResult, and an
// encoding the converter library does not know throws ICUResult naming
// "ucnv_open". File errors are the FileIOError family.
#include "foundation/text/NamedText.h"
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"

// The stack buffer of one read; files of any size are read in such chunks.
inline constexpr std::uint64_t TextFileReadBufferSize = 65568;

CopiedUString<UTF8> ReadTextFile(const FileLocation& location, const IANANamedTextEncoding& defaultEncoding);
