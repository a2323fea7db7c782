#pragma once
// Small helpers shared by the file tests of the platform layer.
#include <clocale>
#include <string>

#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"

namespace filetest {

inline FileLocation Loc(const std::string& path) { return FileLocation(MakeRef(path)); }

inline std::string Text(const FileLocation& loc) { return std::string(AsStringView(loc.ToText())); }

inline std::string Bytes(const FileLocation& loc) { return std::string(AsStringView(loc.PathBytes())); }

inline UStringRef<Binary8Bit> RawRef(const std::string& s) { return MakeRef<Binary8Bit>(s); }

// Switches the process to a UTF-8 locale for one test and back afterwards.
class Utf8Locale {
 public:
  Utf8Locale() : previous_(std::setlocale(LC_ALL, nullptr)) { std::setlocale(LC_ALL, "C.UTF-8"); }
  ~Utf8Locale() { std::setlocale(LC_ALL, previous_.c_str()); }

 private:
  std::string previous_;
};

}  // namespace filetest
