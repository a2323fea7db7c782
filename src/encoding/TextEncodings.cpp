/*
 * Keeps one process-wide record of the deployment, local and UTF-8 character sets, each held both
 * as a string and as a named encoding, and hands them out by reference. InitializeTextEncodings
 * replaces the first two in place without a lock, so references taken earlier show the new values
 * and no other thread may be reading. The rest answers questions about Windows code page names,
 * picks the character-type locale and starts the converter library.
 */
#include "encoding/TextEncodings.h"

#include <unicode/uclean.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "encoding/ICUConverter.h"

namespace {

struct ProcessEncodings {
  std::string qdtName = "US-ASCII";
  IANANamedTextEncoding qdt{"US-ASCII"};
  std::string localName = "US-ASCII";
  IANANamedTextEncoding local{"US-ASCII"};
  const std::string utf8Name = "UTF-8";
  const IANANamedTextEncoding utf8{"UTF-8"};
};

// The record is created on first use and never deleted, so references from the getters stay valid
// until the process ends.
ProcessEncodings& Encodings() {
  static ProcessEncodings* encodings = new ProcessEncodings;  // read by static destructors too
  return *encodings;
}

// The canonical name of the set, or the library's default when it cannot be opened.
std::string CanonicalOrDefault(const std::string& name) {
  // Opening the converter is the test of the name: whatever it throws selects the default, so a
  // misspelt name is not reported to the caller.
  try {
    ICUConverter converter(name, InvalidCharacterAction::Stop, true);
    return converter.CanonicalName();
  } catch (...) {
    return DefaultConverterName();
  }
}

}  // namespace

const std::string& GetQdtEncodingName() { return Encodings().qdtName; }
const IANANamedTextEncoding& GetQdtEncoding() { return Encodings().qdt; }
const std::string& GetLocalEncodingName() { return Encodings().localName; }
const IANANamedTextEncoding& GetLocalEncoding() { return Encodings().local; }
const std::string& GetUTF8EncodingName() { return Encodings().utf8Name; }
const IANANamedTextEncoding& GetUTF8Encoding() { return Encodings().utf8; }

void InitializeTextEncodings(const std::string& deploymentEncodingName, bool forceUTF8Locale) {
  ProcessEncodings& e = Encodings();
  const std::string qdt = CanonicalOrDefault(deploymentEncodingName);
  // Both encodings are built before the record is touched. A canonical name that is too long
  // throws here or at the local encoding and leaves the old values in force.
  IANANamedTextEncoding qdtEncoding(MakeRef(qdt));
  std::string local = CanonicalOrDefault(std::string());
  // The locale is switched only when forced, and a successful switch changes every category for
  // the whole process, not just this record.
  if (forceUTF8Locale && std::setlocale(LC_ALL, "en_US.UTF-8") != nullptr) local = "utf-8";
  IANANamedTextEncoding localEncoding(MakeRef(local));
  e.qdtName = qdt;
  e.qdt = qdtEncoding;
  e.localName = local;
  e.local = localEncoding;
}

WindowsCodePageSet GetWindowsCodePages() {
  WindowsCodePageSet pages;
  for (const char* name : {"windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254",
                           "windows-1255", "windows-1256", "windows-1257", "windows-1258", "windows-874",
                           "windows-932", "windows-936", "windows-949", "windows-950"}) {
    pages.insert(CopiedUString<UTF8>(MakeRef(name)));
  }
  return pages;
}

bool IsWindowsCodePage(UStringRef<UTF8> name) {
  // Built once on the first call; later calls only search it.
  static const WindowsCodePageSet* pages = new WindowsCodePageSet(GetWindowsCodePages());
  return pages->contains(CopiedUString<UTF8>(name));
}

namespace {

bool AcceptableLocaleName(const std::string& name) {
  // The length test refuses "" and "C", the prefix test "C.UTF-8"; "en_US.UTF-8" passes.
  return name.size() >= 2 && name != "POSIX" && name.rfind("C.", 0) != 0;
}

}  // namespace

std::string ChooseCharacterTypeLocale(const std::string& current, const char* lcCtype, const char* lang) {
  if (AcceptableLocaleName(current)) return current;
  if (lcCtype != nullptr && AcceptableLocaleName(lcCtype)) return lcCtype;
  std::string name = lcCtype != nullptr ? std::string(lcCtype) : current;
  // LANG replaces even an LC_CTYPE that was set but refused. With current "C", no LC_CTYPE and
  // LANG "C.UTF-8", the name becomes "C.UTF-8" and the result "en.UTF-8".
  if (lang != nullptr) name = lang;
  if (name.size() < 2 || name == "POSIX") return "en";
  if (name.rfind("C.", 0) == 0) return "en" + name.substr(1);
  return name;
}

ICUResult InitializeProcessLocale() {
  std::setlocale(LC_ALL, "");
  const char* now = std::setlocale(LC_CTYPE, nullptr);
  const std::string name =
      ChooseCharacterTypeLocale(now != nullptr ? now : "", std::getenv("LC_CTYPE"), std::getenv("LANG"));
  // A refused request changes nothing, so a usable current locale stays in force and only an
  // unusable one is replaced.
  if (std::setlocale(LC_CTYPE, name.c_str()) == nullptr) {
    // "en" and its relatives are often not installed: the 7-bit "C" locale
    // left in force would fail every file name or message byte above 0x7F.
    if (!AcceptableLocaleName(now != nullptr ? now : "")) std::setlocale(LC_CTYPE, "C.UTF-8");
  }
  UErrorCode err = U_ZERO_ERROR;
  u_init(&err);
  ICUResult result(err, "u_init");
  // ICU errors are positive and its warnings negative, so a warning keeps the library running.
  if (result.code > 0) u_cleanup();
  return result;
}
