#pragma once
// Version text helpers and the joining of relative paths from URLs and file
// lists under a base folder.
//
//   FormatNumberList(ParseManyVersion(MakeRef("1,0,2")))   // "1,0,2"
//   HashNumberList(version)                                 // 40 hex digits
//   JoinRelativePath(site, MakeRef("a/../../b"))            // site/b
#include <string>

#include "foundation/numbers/ManyVersion.h"
#include "platform/locations/FileLocation.h"

// The significant components in decimal, separated by ','.
std::string FormatNumberList(const ManyVersion& version);
// SHA-1 of FormatNumberList's text in lower-case hex: the name of a
// many-part version in gather URLs and file names.
std::string HashNumberList(const ManyVersion& version);
// The relative path placed under the base: cut at a NUL byte, split at '/'
// and '\', empty and "." components skipped, ".." takes back only a
// component of the relative path itself. The result never lies above the
// base; with no component left it is the base.
FileLocation JoinRelativePath(const FileLocation& base, UStringRef<UTF8> relative);
