/*
 * Maps extensions to kind numbers and back by scanning one constant table from the top, so the
 * first of several entries sharing a number wins: 4 gives .htm although .html has the same number.
 */
#include "platform/locations/FileTypes.h"

#include "foundation/text/AsciiText.h"

namespace {

struct Table {
  FileTypeTableEntry entries[14];
};

const Table& TheTable() {
  // Kinds 10, 12 and 11 have no extension and are reached by number alone. The entry of type 0
  // stops both scans, so it has to stay last.
  static const Table table = {{
      {MakeRef(".qdm"), 1},
      {MakeRef(".qdg"), 2},
      {MakeRef(".qdt"), 3},
      {MakeRef(".htm"), 4},
      {MakeRef(".html"), 4},
      {MakeRef(".txt"), 5},
      {MakeRef(".log"), 6},
      {MakeRef(".bkg"), 7},
      {MakeRef(".so"), 8},
      {MakeRef(".dat"), 9},
      {UStringRef<UTF8>(), 10},
      {UStringRef<UTF8>(), 12},
      {UStringRef<UTF8>(), 11},
      {UStringRef<UTF8>(), 0},
  }};
  return table;
}

}  // namespace

std::int32_t FileTypeOfExtension(UStringRef<UTF8> extension) {
  if (extension.IsEmpty()) return kUnknownFileType;
  for (const FileTypeTableEntry& e : TheTable().entries) {
    if (e.type == 0) break;
    if (!e.extension.IsEmpty() && Ascii::EqualIgnoringCase(e.extension, extension)) return e.type;
  }
  return kUnknownFileType;
}

const FileTypeTableEntry& FileTypeEntry(std::int32_t type) {
  for (const FileTypeTableEntry& e : TheTable().entries) {
    if (e.type == type || e.type == 0) return e;
  }
  return TheTable().entries[13];
}
