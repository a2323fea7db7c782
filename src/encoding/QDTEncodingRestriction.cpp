#include "encoding/QDTEncodingRestriction.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "encoding/ICUConverter.h"
#include "encoding/TextEncodings.h"
#include "foundation/text/CharsetNames.h"
#include "foundation/text/Format.h"

namespace {

// The library's U_INVALID_CHAR_FOUND.
constexpr std::int32_t InvalidCharFound = 10;

std::string NameOf(const IANANamedTextEncoding& encoding) { return std::string(AsStringView(encoding.Name())); }

bool IsHexDigit(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::uint32_t HexValue(std::uint8_t c) {
  if (c <= '9') return c - '0';
  return static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
}

}  // namespace

CharacterSetResult CheckTranscode(UStringRef<IANANamedTextEncoding> text, const std::string& target) {
  // The output is named by the target before anything is converted: a name
  // that cannot be held is the caller's error, not a conversion result.
  const IANANamedTextEncoding targetName(MakeRef(target));
  try {
    ICUConverter source(NameOf(text.TextEncoding()), InvalidCharacterAction::Stop, true);
    ICUConverter destination(target, InvalidCharacterAction::Stop, true);
    CopiedUString<IANANamedTextEncoding> output(targetName, nullptr, nullptr);
    CharacterSetResult result = Transcode(source, text, destination, output);
    if (result.code > 0 || !destination.IsUTF8()) return result;
    const UStringRef<IANANamedTextEncoding> converted = output.Ref();
    if (!SameCharsetName(converted.TextEncoding(), IANANamedTextEncoding("UTF-8"))) {
      for (const std::uint8_t* p = converted.Begin(); p < converted.End(); ++p) {
        if (*p >= 0x80) throw NamedNotIANAUTF8Encoding();
      }
    }
    // Bytes copied between two UTF-8 converters were not looked at: here
    // they are.
    return ValidateUTF8(UStringRef<UTF8>(converted.Begin(), converted.End()));
  } catch (const CharacterSetResult& failed) {
    return failed;
  } catch (const ICUResult& failed) {
    return CharacterSetResult(failed);
  }
}

CharacterSetResult CheckTranscode(UStringRef<IANANamedTextEncoding> text, const IANANamedTextEncoding& target) {
  return CheckTranscode(text, NameOf(target));
}

CharacterSetResult CheckTranscode(UStringRef<Local8Bit> text, const std::string& target) {
  return CheckTranscode(UStringRef<IANANamedTextEncoding>(GetLocalEncoding(), text.Begin(), text.End()), target);
}

CharacterSetResult CheckTranscode(UStringRef<Local8Bit> text, const IANANamedTextEncoding& target) {
  return CheckTranscode(text, NameOf(target));
}

CharacterSetResult CheckTranscode(UStringRef<UTF8> text, const std::string& target) {
  return CheckTranscode(UStringRef<IANANamedTextEncoding>(GetUTF8Encoding(), text.Begin(), text.End()), target);
}

CharacterSetResult CheckTranscode(UStringRef<UTF8> text, const IANANamedTextEncoding& target) {
  return CheckTranscode(text, NameOf(target));
}

CharacterSetResult ValidateUTF8(UStringRef<UTF8> bytes) {
  const std::uint8_t* const s = bytes.Begin();
  const std::int64_t length = static_cast<std::int64_t>(bytes.Length());
  std::int64_t i = 0;
  while (i < length) {
    const std::int64_t start = i;
    UChar32 c = 0;
    // The library's own decoding rule: shortest forms only, no surrogates,
    // nothing above U+10FFFF.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      return CharacterSetResult(ICUResult(InvalidCharFound, std::string()), s + start,
                                static_cast<std::int32_t>(i - start));
    }
  }
  return CharacterSetResult();
}

void RequireRepresentableInQdtEncoding(UStringRef<UTF8> text, UStringRef<UTF8> context) {
  const std::string& name = GetQdtEncodingName();
  const CharacterSetResult result = CheckTranscode(text, name);
  if (result.code <= 0) return;
  CopiedUString<UTF8> message(context);
  message.AppendText(
      RenderFormatText(MakeRef(" {invalidEncodingMessage}"), EncodingRestrictionMessage(name).Ref()).Ref());
  throw QDTEncodingRestrictionError(message.Ref());
}

CopiedUString<UTF8> EncodingRestrictionMessage(const std::string& setName) {
  std::string name = setName;
  const std::string& description = EncodingDescription(setName);
  if (!description.empty()) name += " (" + description + ")";
  return RenderFormatText(MakeRef("This text is restricted to the {setName} character set."), MakeRef(name));
}

CopiedUString<UTF8> EncodingRestrictionMessage(const IANANamedTextEncoding& set) {
  return EncodingRestrictionMessage(NameOf(set));
}

CopiedUString<UTF8> FirstUnrepresentableCharacter(UStringRef<UTF8> text, const std::string& set) {
  CopiedUString<UTF8> work;
  try {
    ICUConverter converter(set, InvalidCharacterAction::Escape, true);
    CopiedUString<Binary8Bit> converted;
    if (converter.FromUTF8(text, converted).code > 0) return CopiedUString<UTF8>();
    if (converter.ToUTF8(converted.Begin(), converted.End(), work).code > 0) return CopiedUString<UTF8>();
  } catch (const ICUResult&) {
    return CopiedUString<UTF8>();
  }
  // Escapes read "{U+XXXX}"; the text itself may hold look-alikes, which are
  // reported as they read.
  const std::string_view w = AsStringView(work.Ref());
  std::size_t at = w.find("U+");
  while (at != std::string_view::npos) {
    const std::size_t close = w.find('}', at);
    if (close == std::string_view::npos) return CopiedUString<UTF8>();
    std::uint64_t value = 0;
    bool readable = close > at + 2;
    for (std::size_t i = at + 2; readable && i < close; ++i) {
      const auto c = static_cast<std::uint8_t>(w[i]);
      value = value * 16 + HexValue(c);
      readable = IsHexDigit(c) && value <= 0xFFFFFFFFu;
    }
    if (readable) {
      CopiedUString<UTF8> out(MakeRef("'"));
      // A number that names no character gives U+FFFD.
      const UChar32 c = value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF) ? static_cast<UChar32>(value) : 0xFFFD;
      std::uint8_t encoded[4];
      std::int32_t n = 0;
      U8_APPEND_UNSAFE(encoded, n, c);
      out.AppendText(UStringRef<UTF8>(encoded, encoded + n));
      out.AppendText(MakeRef("' ("));
      out.AppendText(MakeRef(w.substr(at, close - at)));
      out.AppendText(MakeRef(")"));
      return out;
    }
    if (w.size() - at < 4) return CopiedUString<UTF8>();
    at = w.find("U+", at + 1);
  }
  return CopiedUString<UTF8>();
}

CopiedUString<UTF8> FirstUnrepresentableCharacter(UStringRef<UTF8> text, const IANANamedTextEncoding& set) {
  return FirstUnrepresentableCharacter(text, NameOf(set));
}

IANANamedTextEncoding UTF8EncodingName() { return IANANamedTextEncoding("UTF-8"); }
IANANamedTextEncoding UTF16LEEncodingName() { return IANANamedTextEncoding("UTF-16LE"); }
IANANamedTextEncoding UTF32LEEncodingName() { return IANANamedTextEncoding("UTF-32LE"); }
