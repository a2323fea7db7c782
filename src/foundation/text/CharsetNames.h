#pragma once
// Character-set names without a converter library: the common aliases of
// US-ASCII and ISO-8859-1 fold onto "us-ascii" and "iso-8859-1", every other
// name is only lower-cased. This is how readers and transcoders recognise
// text that is already UTF-8 or ASCII and skip a conversion.
//
//   SameCharsetName(IANANamedTextEncoding("Latin1"), IANANamedTextEncoding("ISO_8859-1"))  // true
//   SameCharsetName(IANANamedTextEncoding("UTF-8"), IANANamedTextEncoding("UTF8"))         // false
//
// Only these two families are folded: "UTF8" without its hyphen is not
// "utf-8" here (the converter library's comparison, EncodingNamesEqual, is
// more lenient).
#include <string>

#include "foundation/text/NamedText.h"

// The name lower-cased (ASCII), then mapped through the alias table.
[[nodiscard]] IANANamedTextEncoding CanonicalCharsetName(const IANANamedTextEncoding& name);
// Both names' canonical forms are equal, ignoring ASCII case.
[[nodiscard]] bool SameCharsetName(const IANANamedTextEncoding& a, const IANANamedTextEncoding& b);
// The human-readable description of a set by its exact canonical converter
// name ("windows-1252" gives "Latin 1 / Western European"); "" when unknown.
// The reference stays valid for the life of the process.
const std::string& EncodingDescription(const std::string& name);
