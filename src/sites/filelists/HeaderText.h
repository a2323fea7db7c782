#pragma once
// Free-text header values of file lists (display names, relevance, keep-file
// sets): MIME encoded words decoded in their own character set, all other
// text read as ISO-8859-1, the result UTF-8.
//
//   DecodeHeaderText("Caf=?UTF-8?B?w6k=?= \xE9")   // "Café é" in UTF-8
//
// This header stays free of the text-encoding headers: the encoded-word
// reader and the transcoders each name their run receiver alike.
#include <string>

std::string DecodeHeaderText(const std::string& value);

// Bytes in the named character set to UTF-8; false when the set is unknown
// or the bytes do not convert.
bool CharsetBytesToUTF8(const std::string& charset, const std::string& bytes, std::string& out);
