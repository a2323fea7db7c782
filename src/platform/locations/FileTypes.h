#pragma once
// The file-type table: the kinds of files the system recognises by extension.
// A directory loop can be opened for every file of one kind ("*" followed by
// the kind's extension), and file names are classified by their extension.
//
//   FileTypeOfExtension(MakeRef(".HTML"));   // 4
//   FileTypeEntry(4).extension;              // ".htm", the first entry of kind 4
#include <cstdint>

#include "foundation/text/UStringRef.h"

struct FileTypeTableEntry {
  UStringRef<UTF8> extension;  // with its leading '.'; a null range for kinds without one
  std::int32_t type;           // 0 ends the table
};

// The number given to an extension that is not in the table.
inline constexpr std::int32_t kUnknownFileType = 13;

// The number of the first entry whose extension equals the text, ignoring the
// case of ASCII letters; kUnknownFileType when none does or the text is empty.
std::int32_t FileTypeOfExtension(UStringRef<UTF8> extension);
// The first entry of that number; the end entry (0, empty) when none has it.
const FileTypeTableEntry& FileTypeEntry(std::int32_t type);
