#pragma once
// The relay's handle on one character set: an open converter of the converter
// library (ICU), what it does with characters it cannot convert, and the set's
// canonical name. Text is UTF-8 inside the relay; converters are made at the
// edges, where a file, a setting or a header names another set, and dropped
// afterwards. One converter belongs to one thread at a time.
//
//   ICUConverter latin1("iso-8859-1", InvalidCharacterAction::Stop);
//   CopiedUString<UTF8> text;
//   CharacterSetResult r = latin1.ToUTF8(bytes, bytes + n, text);
//   if (r.code > 0) throw r;
//
// Conversions never throw on bad input: they return a CharacterSetResult and
// leave the output untouched on failure. Opening throws ICUResult.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoding/ICUResult.h"
#include "foundation/text/NamedText.h"
#include "foundation/text/UString.h"

struct UConverter;

// What a converter does with a character it cannot convert or decode.
enum class InvalidCharacterAction : std::int32_t {
  // Fail at the first such character.
  Stop = 0,
  // Write an unmappable character as {U+XXXX}; an undecodable byte as %XHH.
  Escape = 1,
  // Write "?" for an unmappable character and U+FFFD for undecodable bytes;
  // with stopOnIllegal, malformed input still fails.
  Substitute = 2,
};

class ICUConverter {
 public:
  // A null or empty name opens the library's default converter, which is
  // UTF-8 in this system whatever the locale. Throws ICUResult naming the
  // step that failed ("ucnv_open", "InvalidCharacterAction", a callback set-up).
  explicit ICUConverter(const char* name, InvalidCharacterAction action = InvalidCharacterAction::Stop,
                        bool stopOnIllegal = true);
  explicit ICUConverter(const std::string& name, InvalidCharacterAction action = InvalidCharacterAction::Stop,
                        bool stopOnIllegal = true);
  explicit ICUConverter(UStringRef<UTF8> name, InvalidCharacterAction action = InvalidCharacterAction::Stop,
                        bool stopOnIllegal = true);
  ~ICUConverter();
  ICUConverter(const ICUConverter&) = delete;
  ICUConverter& operator=(const ICUConverter&) = delete;

  // CanonicalConverterName of the opened converter's name; empty when the
  // library gives none.
  const std::string& CanonicalName() const { return canonical_name_; }
  // The canonical name is exactly "UTF-8".
  bool IsUTF8() const { return is_utf8_; }
  InvalidCharacterAction Action() const { return action_; }

  bool IsSingleByte() const;
  bool IsMultiByte() const;
  std::int8_t MaxCharSize() const;
  std::int8_t MinCharSize() const;
  // The canonical name under another naming standard ("MIME", "IANA"), or "".
  std::string StandardName(const char* standard) const;

  // The set's bytes to UTF-16.
  CharacterSetResult ToUnicode(const std::uint8_t* begin, const std::uint8_t* end, CopiedUString<UTF16>& out);
  // UTF-16 to the set's bytes.
  CharacterSetResult FromUnicode(UStringRef<UTF16> text, CopiedUString<Binary8Bit>& out);
  // The set's bytes to UTF-8. A UTF-8 converter copies the bytes unchecked.
  CharacterSetResult ToUTF8(const std::uint8_t* begin, const std::uint8_t* end, CopiedUString<UTF8>& out);
  // The same for named text; the text's own set name is not consulted.
  CharacterSetResult ToUTF8(UStringRef<IANANamedTextEncoding> text, CopiedUString<UTF8>& out) {
    return ToUTF8(text.Begin(), text.End(), out);
  }
  // UTF-8 to the set's bytes. A UTF-8 converter copies the bytes unchecked.
  CharacterSetResult FromUTF8(UStringRef<UTF8> text, CopiedUString<Binary8Bit>& out);
  // The same, labelled with this converter's canonical name.
  CharacterSetResult FromUTF8(UStringRef<UTF8> text, CopiedUString<IANANamedTextEncoding>& out);

  UConverter* Handle() const { return handle_.get(); }

 private:
  struct Closer {
    void operator()(UConverter* c) const;
  };

  void Open(const char* name, bool stopOnIllegal);

  bool is_utf8_ = false;
  std::string canonical_name_;
  std::unique_ptr<UConverter, Closer> handle_;
  InvalidCharacterAction action_;
  bool stop_on_illegal_ = true;
};

// Converts named text from the source's set to the target's; the output is
// labelled with the target's canonical name. Converters of the same canonical
// name copy the text as it is, name included. Text said to be UTF-8 by the
// source converter but named as another set may only hold US-ASCII there:
// a byte of 0x80 or more throws NamedNotIANAUTF8Encoding. The output is
// cleared first, whatever the outcome.
CharacterSetResult Transcode(ICUConverter& source, UStringRef<IANANamedTextEncoding> input, ICUConverter& target,
                             CopiedUString<IANANamedTextEncoding>& output);

// One step of the library's pivoting conversion from source to target
// through the caller's UTF-16 pivot buffer; flushes when the source is used
// up. A code of 15 (buffer overflow) asks the caller for more target room.
CharacterSetResult ConvertStep(ICUConverter& source, const std::uint8_t*& sourcePosition,
                               const std::uint8_t* sourceEnd, ICUConverter& target, std::uint8_t*& targetPosition,
                               std::uint8_t* targetEnd, std::uint16_t* pivotStart, std::uint16_t* pivotEnd,
                               std::uint16_t*& pivotRead, std::uint16_t*& pivotWrite);

// The relay's name for a character set: the Korean aliases give
// "windows-949-2000", else the IANA name when there is one, else the name.
std::string CanonicalConverterName(const std::string& name);
// The IANA name of a set ("windows-874-2000" for the Thai aliases), or "".
std::string IANAConverterName(const std::string& name);
// The canonical name of the library's default converter ("UTF-8").
std::string DefaultConverterName();
// CanonicalConverterName of a pure US-ASCII name; any other text unchanged.
CopiedUString<UTF8> CanonicalEncodingNameOfText(UStringRef<UTF8> name);
// Whether two names denote the same set by the library's name comparison;
// names that are not US-ASCII compare ignoring ASCII case.
bool EncodingNamesEqual(UStringRef<UTF8> a, UStringRef<UTF8> b);
// The IANA names of every set the library offers, sorted, without duplicates.
void AvailableEncodingNames(std::vector<std::string>& names);
