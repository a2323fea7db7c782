#pragma once
// Recognising the system's own files by their names: a prefix that marks a
// kind of file, an extension, a leading sequence number, a date written into
// the name. The checks are members of FileName (platform/locations/FileLocation.h);
// this header adds their exceptions and the date reader.
//
//   if (name.HasExtension(MakeRef("xml"), true)) ...
//   std::uint64_t n = NumeralToUInt64(name.LeadingDigits().Text());
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "platform/locations/FileLocation.h"

// The name does not have the form the operation needs (it would become
// empty, or holds no leading digit or no date).
VLT_DECLARE_EXCEPTION(IllegalFileName, DebuggableException);
VLT_DECLARE_EXCEPTION(PrefixDoesNotMatch, DebuggableException);
VLT_DECLARE_EXCEPTION(ExtensionDoesNotMatch, DebuggableException);

// The date written as YYYYMMDD at the start of the location's name. The eight
// bytes are not checked to be digits: each counts as its value minus '0',
// modulo 256. IllegalFileName for a name shorter than 8 bytes.
void DateFromFileName(const FileLocation& location, std::uint32_t& year, std::uint32_t& month, std::uint32_t& day);
