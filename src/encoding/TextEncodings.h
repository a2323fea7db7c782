#pragma once
// The process-wide character sets:
// - the deployment (QDT) encoding, in which the deployment's content is
//   written (the regular expressions of the download whitelist work in it);
// - the local encoding, the converter library's default converter;
// - UTF-8, the system's internal encoding.
//
// Until InitializeTextEncodings runs at start-up, the deployment and local
// encodings are "US-ASCII". The values are set once, on the main thread,
// before other threads start, and only read afterwards.
#include <set>
#include <string>

#include "encoding/ICUResult.h"
#include "foundation/text/NamedText.h"
#include "foundation/text/UString.h"

const std::string& GetQdtEncodingName();
const IANANamedTextEncoding& GetQdtEncoding();
const std::string& GetLocalEncodingName();
const IANANamedTextEncoding& GetLocalEncoding();
const std::string& GetUTF8EncodingName();
const IANANamedTextEncoding& GetUTF8Encoding();

// Sets the deployment encoding to the canonical name of the given set (the
// library's default, "UTF-8", when the library cannot open it; an empty name
// opens the default) and the local encoding to the default converter's
// canonical name. With forceUTF8Locale, and when the process locale can be
// switched to "en_US.UTF-8", the local encoding is "utf-8".
// ConstDataCapacityExceeded for a canonical name over 48 bytes.
void InitializeTextEncodings(const std::string& deploymentEncodingName, bool forceUTF8Locale);

// Names ordered by their bytes.
struct EncodingNameLess {
  bool operator()(const CopiedUString<UTF8>& a, const CopiedUString<UTF8>& b) const { return a.Ref() < b.Ref(); }
};
using WindowsCodePageSet = std::set<CopiedUString<UTF8>, EncodingNameLess>;

// The Windows code pages the relay knows by name, ordered by bytes:
// "windows-1250" ... "windows-1258", "windows-874", "windows-932",
// "windows-936", "windows-949", "windows-950".
WindowsCodePageSet GetWindowsCodePages();
// Exact, case-sensitive membership.
bool IsWindowsCodePage(UStringRef<UTF8> name);

// The character-type locale to ask for, given the one in force after the
// environment was applied and the environment's LC_CTYPE and LANG (null when
// unset). A current name is kept when it has at least two characters, is not
// "POSIX" and does not begin with "C."; else LC_CTYPE's value when that one
// is acceptable; else LANG's, where "", a single character or "POSIX" gives
// "en" and "C.x" gives "en.x".
std::string ChooseCharacterTypeLocale(const std::string& current, const char* lcCtype, const char* lang);

// Sets the process locale from the environment (LC_ALL ""), then the
// character types as ChooseCharacterTypeLocale says. When the system has no
// such locale, the character types become "C.UTF-8", so that text above
// US-ASCII still converts (a daemon often starts with no locale at all).
// Then initialises the converter library; its result is returned (a failure
// cleans the library up again).
ICUResult InitializeProcessLocale();
