/*
 * Converts text between character sets through ICU, with UTF-16 as the pivot wherever no direct
 * route exists, and maps the many spellings of a set's name to one canonical name. Open fixes how
 * a converter treats characters it cannot take, and the conversion methods then choose their route
 * from that action and from whether the set is UTF-8. Whole-text conversions funnel through
 * ConvertInto, which sizes the output and leaves the target alone on failure. ConvertStep instead
 * works piecewise on positions the caller keeps. A conversion failure comes back as a result with
 * a positive code, while a converter that cannot be opened throws ICUResult.
 */
#include "encoding/ICUConverter.h"

#include "foundation/text/CharsetNames.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

namespace {

// The relay treats UTF-8 as the library's default character set whatever the
// process locale says; the library's own default follows the locale, so it is
// set once before the first converter is opened.
void EnsureUTF8IsTheDefault() {
  // The flag makes threads that arrive together wait until the name is set, so none of them opens
  // a default converter under the locale's name.
  static std::once_flag once;
  std::call_once(once, [] { ucnv_setDefaultName("UTF-8"); });
}

// Lengths handed to the library are 32-bit.
bool FitsLibraryLength(std::uint64_t n) { return n <= static_cast<std::uint64_t>(INT32_MAX); }

// Measures the UTF-16 length without writing anything. With no output room, an overflow error is
// the normal answer for good text, and the not-terminated warning is the answer for empty text;
// malformed input gives a different error. Text too long for the library counts as not well
// formed, which sends FromUTF8 to the UTF-16 route, where the length is reported.
bool IsWellFormedUTF8(UStringRef<UTF8> text) {
  if (!FitsLibraryLength(text.Length())) return false;
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, reinterpret_cast<const char*>(text.Begin()),
                static_cast<std::int32_t>(text.Length()), &err);
  return err == U_ZERO_ERROR || err == U_BUFFER_OVERFLOW_ERROR || err == U_STRING_NOT_TERMINATED_WARNING;
}

// The library's comparison ignores case and separators such as hyphens and underscores, so
// "windows-949" matches "Windows_949".
bool NamesMatch(const char* a, const char* b) { return ucnv_compareNames(a, b) == 0; }

// A null name asks the library for its default converter, so an empty name opens UTF-8 here.
const char* NullIfEmpty(const char* name) { return (name == nullptr || *name == '\0') ? nullptr : name; }


// Refuses an over-long input before any library call, under the name of the call that would have
// been made.
CharacterSetResult TooLong(const char* function) {
  return CharacterSetResult(ICUResult(U_INPUT_TOO_LONG_ERROR, function));
}

// The result of a failed call that decoded bytes: the bytes the converter
// could not take, as escapes.
CharacterSetResult WithInvalidBytes(UConverter* c, const ICUResult& failed) {
  // The count is a signed 8-bit value, so 127 is the largest capacity that can be passed. It goes
  // in as capacity and comes back as the number of bytes stored.
  char bytes[127];
  std::int8_t n = sizeof bytes;
  UErrorCode err = U_ZERO_ERROR;
  // The converter remembers only the last offending sequence, so this has to run before the
  // converter is used again.
  ucnv_getInvalidChars(c, bytes, &n, &err);
  if (U_FAILURE(err)) return CharacterSetResult(failed);
  return CharacterSetResult(failed, reinterpret_cast<const std::uint8_t*>(bytes), n);
}

// The same for a call that encoded UTF-16: the units it could not write.
CharacterSetResult WithInvalidUnits(UConverter* c, const ICUResult& failed) {
  // Here the count is in UTF-16 units, not bytes, so the capacity is written out rather than taken
  // with sizeof.
  UChar units[127];
  std::int8_t n = 127;
  UErrorCode err = U_ZERO_ERROR;
  ucnv_getInvalidUChars(c, units, &n, &err);
  if (U_FAILURE(err)) return CharacterSetResult(failed);
  return CharacterSetResult(failed, reinterpret_cast<const std::uint16_t*>(units), n);
}

// Runs one whole-text library call into an owned text: first with the
// initial capacity (the inline area when that is smaller), once more with the
// exact size when the library reports that the output did not fit. On
// success the output is replaced; on failure it is left as it was.
template <class OutE, class Call, class Invalid>
CharacterSetResult ConvertInto(const char* function, std::uint64_t initialCapacity, CopiedUString<OutE>& out,
                               Call call, Invalid invalid) {
  using Unit = CodeUnit<OutE>;
  if (!FitsLibraryLength(initialCapacity)) initialCapacity = INT32_MAX;
  AutoUString<OutE> buffer(typename AutoUString<OutE>::SizedTag{}, 0, initialCapacity);
  // Reads the buffer's capacity at each call, so the second attempt sees the replacement buffer
  // and not the first one.
  auto capacity = [&] { return static_cast<std::int32_t>(std::min<std::uint64_t>(buffer.Capacity(), INT32_MAX)); };
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t length = call(buffer.Data(), capacity(), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow the library still returns the full length needed. For example, 100 undecodable
    // bytes under Escape become 400 units ("%X" and two hex digits each), more than a capacity of
    // 100 holds. The second buffer may have no room for a terminator; that yields only a warning,
    // which is not a failure.
    buffer = AutoUString<OutE>(typename AutoUString<OutE>::SizedTag{}, 0, static_cast<std::uint64_t>(length));
    err = U_ZERO_ERROR;
    length = call(buffer.Data(), capacity(), &err);
  }
  ICUResult result(err, function);
  // Collects the offending input while the converter still holds it, and returns before the output
  // is touched.
  if (U_FAILURE(err)) return invalid(result);
  // The returned length leaves out any terminator, so the text ends exactly after the converted
  // units.
  buffer.SetEnd(static_cast<Unit*>(buffer.Data()) + length);
  out = std::move(buffer);
  return CharacterSetResult(result);
}

// One unit per input byte is the first guess: a three-byte UTF-8 character needs one unit and a
// four-byte one needs two. Only replacements that expand, such as escapes, normally need the
// second attempt.
template <class OutE>
CharacterSetResult ToUnicodeInto(UConverter* c, const std::uint8_t* begin, const std::uint8_t* end,
                                 CopiedUString<OutE>& out) {
  // A reversed range counts as empty; without the test the subtraction would wrap to a huge
  // unsigned length.
  const std::uint64_t n = begin < end ? static_cast<std::uint64_t>(end - begin) : 0;
  if (!FitsLibraryLength(n)) return TooLong("ucnv_toUChars");
  return ConvertInto<OutE>(
      "ucnv_toUChars", n, out,
      [&](std::uint16_t* dest, std::int32_t cap, UErrorCode* err) {
        return ucnv_toUChars(c, reinterpret_cast<UChar*>(dest), cap, reinterpret_cast<const char*>(begin),
                             static_cast<std::int32_t>(n), err);
      },
      [&](const ICUResult& r) { return WithInvalidBytes(c, r); });
}

template <class OutE>
CharacterSetResult FromUnicodeInto(UConverter* c, UStringRef<UTF16> text, CopiedUString<OutE>& out) {
  const std::uint64_t n = text.Length();
  if (!FitsLibraryLength(n)) return TooLong("ucnv_fromUChars");
  // The ten extra characters leave room for byte-order marks and shift sequences around the text.
  // Five units for a converter of at most 3 bytes per unit give (5 + 10) * 3 = 45 bytes.
  const std::uint64_t capacity = (n + 10) * static_cast<std::uint64_t>(ucnv_getMaxCharSize(c));
  return ConvertInto<OutE>(
      "ucnv_fromUChars", capacity, out,
      [&](std::uint8_t* dest, std::int32_t cap, UErrorCode* err) {
        return ucnv_fromUChars(c, reinterpret_cast<char*>(dest), cap, reinterpret_cast<const UChar*>(text.Begin()),
                               static_cast<std::int32_t>(n), err);
      },
      [&](const ICUResult& r) { return WithInvalidUnits(c, r); });
}

}  // namespace

void ICUConverter::Closer::operator()(UConverter* c) const { ucnv_close(c); }

ICUConverter::ICUConverter(const char* name, InvalidCharacterAction action, bool stopOnIllegal) : action_(action) {
  Open(NullIfEmpty(name), stopOnIllegal);
}

ICUConverter::ICUConverter(const std::string& name, InvalidCharacterAction action, bool stopOnIllegal)
    : action_(action) {
  Open(NullIfEmpty(name.c_str()), stopOnIllegal);
}

ICUConverter::ICUConverter(UStringRef<UTF8> name, InvalidCharacterAction action, bool stopOnIllegal)
    : action_(action) {
  // The library wants a terminated string and the reference is only a range of bytes, so the name
  // is copied first.
  const std::string text(AsStringView(name));
  Open(NullIfEmpty(text.c_str()), stopOnIllegal);
}

ICUConverter::~ICUConverter() = default;

// Needs action_ to be set already, which the constructors do in their initializer lists.
void ICUConverter::Open(const char* name, bool stopOnIllegal) {
  // Kept because FromUTF8 must know later whether malformed input has to be refused. It makes a
  // difference only under Substitute.
  stop_on_illegal_ = stopOnIllegal;
  // Must come before ucnv_open, since a null name is resolved to the default at that moment.
  EnsureUTF8IsTheDefault();
  UErrorCode err = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name, &err);
  // The handle takes ownership before anything can throw. A constructor that throws does not run
  // its destructor, but its finished members are destroyed, so the converter is still closed.
  handle_.reset(c);
  if (U_FAILURE(err)) throw ICUResult(err, "ucnv_open");

  ICUResult step;
  switch (action_) {
    case InvalidCharacterAction::Stop:
      err = U_ZERO_ERROR;
      // The name is recorded before each call, so that when one fails the thrown result tells
      // which. Later calls are skipped after a failure and cannot overwrite its code.
      step.function = "ucnv_setFromUCallBack";
      ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
      if (U_SUCCESS(err)) {
        step.function = "ucnv_setToUCallBack";
        ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
      }
      break;
    case InvalidCharacterAction::Escape:
      err = U_ZERO_ERROR;
      step.function = "ucnv_setFromUCallBack";
      // A character the set lacks is written as its code point: the euro sign in US-ASCII becomes
      // "{U+20AC}". In the other direction an undecodable byte FF becomes "%XFF".
      ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_ESCAPE, UCNV_ESCAPE_UNICODE, nullptr, nullptr, &err);
      if (U_SUCCESS(err)) {
        step.function = "ucnv_setToUCallBack";
        ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_ESCAPE, UCNV_ESCAPE_UNICODE, nullptr, nullptr, &err);
      }
      break;
    case InvalidCharacterAction::Substitute: {
      static const UChar question[] = {u'?', 0};
      // With this context the callbacks replace only characters that have no mapping, and
      // malformed sequences still stop the conversion. With a null context both kinds are
      // replaced.
      const void* context = stopOnIllegal ? UCNV_SKIP_STOP_ON_ILLEGAL : nullptr;
      err = U_ZERO_ERROR;
      step.function = "ucnv_setSubstString";
      // The string is given in UTF-16 and the library converts it to the converter's own set. It
      // serves encoding only; decoding uses the library's replacement character.
      ucnv_setSubstString(c, question, u_strlen(question), &err);
      if (U_SUCCESS(err)) {
        step.function = "ucnv_setFromUCallBack";
        ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_SUBSTITUTE, context, nullptr, nullptr, &err);
      }
      if (U_SUCCESS(err)) {
        step.function = "ucnv_setToUCallBack";
        ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_SUBSTITUTE, context, nullptr, nullptr, &err);
      }
      break;
    }
    default:
      // A value outside the enumeration ends as an illegal-argument result that names the type,
      // since no library call failed.
      err = U_ILLEGAL_ARGUMENT_ERROR;
      step.function = "InvalidCharacterAction";
      break;
  }
  if (U_FAILURE(err)) {
    step.code = err;
    throw step;
  }

  UErrorCode ignored = U_ZERO_ERROR;
  const char* opened = ucnv_getName(c, &ignored);
  // The opened converter's name is used rather than the requested one, so that aliases end at one
  // name: "cp1252" gives "windows-1252".
  if (opened != nullptr && *opened != '\0') canonical_name_ = CanonicalConverterName(opened);
  // The flag selects the plain-copy shortcuts in ToUTF8 and FromUTF8.
  is_utf8_ = canonical_name_ == "UTF-8";
}

bool ICUConverter::IsSingleByte() const { return ucnv_getType(handle_.get()) == UCNV_SBCS; }
bool ICUConverter::IsMultiByte() const { return ucnv_getType(handle_.get()) == UCNV_MBCS; }
std::int8_t ICUConverter::MaxCharSize() const { return ucnv_getMaxCharSize(handle_.get()); }
std::int8_t ICUConverter::MinCharSize() const { return ucnv_getMinCharSize(handle_.get()); }

// Looks the name up in another naming standard, such as "MIME"; an empty string means that the
// standard has none for this set.
std::string ICUConverter::StandardName(const char* standard) const {
  UErrorCode err = U_ZERO_ERROR;
  const char* name = ucnv_getStandardName(canonical_name_.c_str(), standard, &err);
  return (U_SUCCESS(err) && name != nullptr) ? std::string(name) : std::string();
}

// The library resets the converter at the start of such a call, so the range must hold a complete
// text; a character split over two calls is not joined.
CharacterSetResult ICUConverter::ToUnicode(const std::uint8_t* begin, const std::uint8_t* end,
                                           CopiedUString<UTF16>& out) {
  return ToUnicodeInto(handle_.get(), begin, end, out);
}

CharacterSetResult ICUConverter::FromUnicode(UStringRef<UTF16> text, CopiedUString<Binary8Bit>& out) {
  return FromUnicodeInto(handle_.get(), text, out);
}

CharacterSetResult ICUConverter::ToUTF8(const std::uint8_t* begin, const std::uint8_t* end, CopiedUString<UTF8>& out) {
  // A UTF-8 converter hands the bytes back as they are, without decoding them, so its action plays
  // no part here.
  if (!(begin < end) || is_utf8_) {
    out = CopiedUString<UTF8>(begin, end);
    return CharacterSetResult();
  }
  const auto n = static_cast<std::uint64_t>(end - begin);
  // Substitute can use the library's direct route because every decoded character, the replacement
  // included, can be written as UTF-8. The capacity allows three output bytes per input byte: 10
  // bytes reserve 60.
  if (action_ == InvalidCharacterAction::Substitute) {
    if (!FitsLibraryLength(n)) return TooLong("ucnv_toAlgorithmic");
    UConverter* c = handle_.get();
    return ConvertInto<UTF8>(
        "ucnv_toAlgorithmic", 3 * n + 30, out,
        [&](std::uint8_t* dest, std::int32_t cap, UErrorCode* err) {
          return ucnv_toAlgorithmic(UCNV_UTF8, c, reinterpret_cast<char*>(dest), cap,
                                    reinterpret_cast<const char*>(begin), static_cast<std::int32_t>(n), err);
        },
        [&](const ICUResult& r) { return WithInvalidBytes(c, r); });
  }
  // Stop and Escape go through UTF-16, so that both directions apply the
  // action: this converter decodes, a UTF-8 converter with the same action
  // encodes.
  CopiedUString<UTF16> wide;
  CharacterSetResult r = ToUnicode(begin, end, wide);
  if (r.code > 0) return r;
  try {
    // Opening a converter can throw; the handler below turns that into a result, so the caller
    // sees one kind of failure.
    ICUConverter utf8("UTF-8", action_, true);
    return FromUnicodeInto(utf8.handle_.get(), wide.Ref(), out);
  } catch (const ICUResult& failed) {
    return CharacterSetResult(failed);
  }
}

CharacterSetResult ICUConverter::FromUTF8(UStringRef<UTF8> text, CopiedUString<Binary8Bit>& out) {
  if (text.IsEmpty() || is_utf8_) {
    out = CopiedUString<Binary8Bit>(text.Begin(), text.End());
    return CharacterSetResult();
  }
  const std::uint64_t n = text.Length();
  // The library's direct path decodes the UTF-8 side with its own default
  // substitution, which would quietly replace malformed input that this
  // converter is meant to refuse; such input takes the path through UTF-16,
  // which fails and reports the bytes.
  if (action_ == InvalidCharacterAction::Substitute && (!stop_on_illegal_ || IsWellFormedUTF8(text))) {
    if (!FitsLibraryLength(n)) return TooLong("ucnv_fromAlgorithmic");
    // The capacity rule is the one of FromUnicodeInto, counted in UTF-8 bytes. A character never
    // has more UTF-16 units than UTF-8 bytes, so the estimate errs on the large side.
    UConverter* c = handle_.get();
    return ConvertInto<Binary8Bit>(
        "ucnv_fromAlgorithmic", (n + 10) * static_cast<std::uint64_t>(MaxCharSize()), out,
        [&](std::uint8_t* dest, std::int32_t cap, UErrorCode* err) {
          return ucnv_fromAlgorithmic(c, UCNV_UTF8, reinterpret_cast<char*>(dest), cap,
                                      reinterpret_cast<const char*>(text.Begin()), static_cast<std::int32_t>(n), err);
        },
        [&](const ICUResult& r) { return WithInvalidUnits(c, r); });
  }
  CopiedUString<UTF16> wide;
  try {
    // The final true matters under Substitute: this decoder then stops at malformed bytes instead
    // of replacing them.
    ICUConverter utf8("UTF-8", action_, true);
    CharacterSetResult r = utf8.ToUnicode(text.Begin(), text.End(), wide);
    if (r.code > 0) return r;
  } catch (const ICUResult& failed) {
    return CharacterSetResult(failed);
  }
  return FromUnicode(wide.Ref(), out);
}

CharacterSetResult ICUConverter::FromUTF8(UStringRef<UTF8> text, CopiedUString<IANANamedTextEncoding>& out) {
  CopiedUString<Binary8Bit> bytes;
  // Picks the overload for unnamed bytes, so this is not a recursion. The output is assigned only
  // after success, labelled with the canonical name rather than the one the converter was opened
  // with.
  CharacterSetResult r = FromUTF8(text, bytes);
  if (r.code > 0) return r;
  const IANANamedTextEncoding name(MakeRef(canonical_name_));
  out = CopiedUString<IANANamedTextEncoding>(name, bytes.Begin(), bytes.End());
  return r;
}

namespace {

CopiedUString<IANANamedTextEncoding> Named(const std::string& name, const std::uint8_t* begin,
                                           const std::uint8_t* end) {
  return CopiedUString<IANANamedTextEncoding>(IANANamedTextEncoding(MakeRef(name)), begin, end);
}

}  // namespace

CharacterSetResult Transcode(ICUConverter& source, UStringRef<IANANamedTextEncoding> input, ICUConverter& target,
                             CopiedUString<IANANamedTextEncoding>& output) {
  // Unlike the converter's own methods, this clears the output first, so after a failure it is
  // empty and does not keep its old text.
  output = CopiedUString<IANANamedTextEncoding>();
  // Equal canonical names mean a plain copy that keeps the input's own label; the bytes are not
  // checked.
  if (source.CanonicalName() == target.CanonicalName()) {
    output = CopiedUString<IANANamedTextEncoding>(input);
    return CharacterSetResult();
  }
  if (source.IsUTF8()) {
    // The bytes are taken as UTF-8 only when the text says so; text named as
    // another set is safe to take that way only while it is US-ASCII.
    if (!SameCharsetName(input.TextEncoding(), IANANamedTextEncoding("UTF-8"))) {
      for (const std::uint8_t* p = input.Begin(); p < input.End(); ++p) {
        // A label conflict is thrown and not returned: text named windows-1252 with a byte E9 ends
        // here, while the same label on pure ASCII goes on.
        if (*p >= 0x80) throw NamedNotIANAUTF8Encoding();
      }
    }
    return target.FromUTF8(UStringRef<UTF8>(input.Begin(), input.End()), output);
  }
  if (target.IsUTF8()) {
    CopiedUString<UTF8> text;
    CharacterSetResult r = source.ToUTF8(input.Begin(), input.End(), text);
    if (r.code <= 0) output = Named(target.CanonicalName(), text.Begin(), text.End());
    return r;
  }
  // Neither side is UTF-8, so the text goes through UTF-16. Each converter applies its own action:
  // the source to bytes it cannot decode, the target to characters it cannot write.
  CopiedUString<UTF16> wide;
  CharacterSetResult r = source.ToUnicode(input.Begin(), input.End(), wide);
  if (r.code > 0) return r;
  CopiedUString<Binary8Bit> bytes;
  r = target.FromUnicode(wide.Ref(), bytes);
  if (r.code <= 0) output = Named(target.CanonicalName(), bytes.Begin(), bytes.End());
  return r;
}

CharacterSetResult ConvertStep(ICUConverter& source, const std::uint8_t*& sourcePosition,
                               const std::uint8_t* sourceEnd, ICUConverter& target, std::uint8_t*& targetPosition,
                               std::uint8_t* targetEnd, std::uint16_t* pivotStart, std::uint16_t* pivotEnd,
                               std::uint16_t*& pivotRead, std::uint16_t*& pivotWrite) {
  UErrorCode err = U_ZERO_ERROR;
  auto* src = reinterpret_cast<const char*>(sourcePosition);
  auto* dst = reinterpret_cast<char*>(targetPosition);
  auto* read = reinterpret_cast<UChar*>(pivotRead);
  auto* write = reinterpret_cast<UChar*>(pivotWrite);
  // Flushing happens only in a call that starts with no input left. After the step that reads the
  // last bytes, one more call with an empty range is needed to write out held-back state and to
  // report a cut-off character. An empty range must therefore not be passed in mid-stream.
  const bool flush = sourcePosition == sourceEnd;
  // The false tells the library not to reset, so both converters and the pivot carry state from
  // step to step. A new text needs reset converters, with both pivot positions at the pivot's
  // start.
  ucnv_convertEx(target.Handle(), source.Handle(), &dst, reinterpret_cast<const char*>(targetEnd), &src,
                 reinterpret_cast<const char*>(sourceEnd), reinterpret_cast<UChar*>(pivotStart), &read, &write,
                 reinterpret_cast<const UChar*>(pivotEnd), false, flush, &err);
  // The positions are handed back after a failure too, so the caller can tell how far the step
  // came.
  sourcePosition = reinterpret_cast<const std::uint8_t*>(src);
  targetPosition = reinterpret_cast<std::uint8_t*>(dst);
  pivotRead = reinterpret_cast<std::uint16_t*>(read);
  pivotWrite = reinterpret_cast<std::uint16_t*>(write);
  ICUResult result(err, "ucnv_convertEx");
  // A full target is returned with its positive code but without offending characters; the caller
  // makes room and calls again.
  if (!U_FAILURE(err) || err == U_BUFFER_OVERFLOW_ERROR) return CharacterSetResult(result);
  // Nothing read from the pivot yet: the source side failed to decode.
  if (pivotRead == pivotStart) return WithInvalidBytes(source.Handle(), result);
  return WithInvalidUnits(target.Handle(), result);
}

std::string IANAConverterName(const std::string& name) {
  UErrorCode err = U_ZERO_ERROR;
  const char* standard = ucnv_getStandardName(name.c_str(), "IANA", &err);
  if (U_SUCCESS(err) && standard != nullptr && *standard != '\0') return standard;
  // Reached only when the library has no IANA name for the input. The listed Thai spellings share
  // one label; anything else gives an empty string.
  for (const char* thai : {"windows-874-2000", "TIS-620", "windows-874", "MS874", "x-windows-874"}) {
    if (NamesMatch(name.c_str(), thai)) return "windows-874-2000";
  }
  return std::string();
}

std::string CanonicalConverterName(const std::string& name) {
  // The library's IANA name for these would be EUC-KR or KS_C_5601-1987; the
  // relay names the Windows code page that clients actually use.
  for (const char* korean : {"windows-949-2000", "windows-949", "KS_C_5601-1987", "KS_C_5601-1989", "KSC_5601",
                             "csKSC56011987", "korean", "iso-ir-149", "ms949", "x-KSC5601"}) {
    // Tested before the IANA lookup, which would otherwise answer first.
    if (NamesMatch(name.c_str(), korean)) return "windows-949-2000";
  }
  std::string iana = IANAConverterName(name);
  // A name without an IANA form is returned unchanged, so unknown names can still be compared with
  // each other.
  return iana.empty() ? name : iana;
}

std::string DefaultConverterName() {
  // Needed here because this may run before any converter has been opened.
  EnsureUTF8IsTheDefault();
  return CanonicalConverterName(ucnv_getDefaultName());
}

namespace {

// The text as US-ASCII bytes when it is pure US-ASCII.
bool AsAsciiName(ICUConverter& ascii, UStringRef<UTF8> text, std::string& name) {
  CopiedUString<Binary8Bit> bytes;
  // The callers pass a converter that stops, so a single non-ASCII character makes this false and
  // leaves the name untouched.
  if (ascii.FromUTF8(text, bytes).code > 0) return false;
  name.assign(reinterpret_cast<const char*>(bytes.Begin()), bytes.Length());
  return true;
}

bool EqualIgnoringAsciiCase(UStringRef<UTF8> a, UStringRef<UTF8> b) {
  if (a.Length() != b.Length()) return false;
  for (std::uint64_t i = 0; i < a.Length(); ++i) {
    // Only A to Z are folded, 'A' (65) to 'a' (97); bytes of multi-byte characters must match
    // exactly.
    auto lower = [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

CopiedUString<UTF8> CanonicalEncodingNameOfText(UStringRef<UTF8> name) {
  ICUConverter ascii("US-ASCII", InvalidCharacterAction::Stop);
  std::string text;
  // No known set has such a name, so it is returned as given.
  if (!AsAsciiName(ascii, name, text)) return CopiedUString<UTF8>(name);
  const std::string canonical = CanonicalConverterName(text);
  return CopiedUString<UTF8>(MakeRef(canonical));
}

bool EncodingNamesEqual(UStringRef<UTF8> a, UStringRef<UTF8> b) {
  if (a.IsEmpty() && b.IsEmpty()) return true;
  // An empty name equals only another empty one. It does not equal "UTF-8", although a converter
  // opened with an empty name is UTF-8.
  if (a.IsEmpty() || b.IsEmpty()) return false;
  ICUConverter ascii("US-ASCII", InvalidCharacterAction::Stop);
  std::string x, y;
  if (AsAsciiName(ascii, a, x) && AsAsciiName(ascii, b, y)) {
    // Comparing canonical forms makes aliases equal, such as "cp1252" and "windows-1252". If
    // either name is not ASCII, the byte comparison below decides.
    return NamesMatch(CanonicalConverterName(x).c_str(), CanonicalConverterName(y).c_str());
  }
  return EqualIgnoringAsciiCase(a, b);
}

void AvailableEncodingNames(std::vector<std::string>& names) {
  names.clear();
  const std::int32_t count = ucnv_countAvailable();
  for (std::int32_t i = 0; i < count; ++i) {
    const char* available = ucnv_getAvailableName(i);
    if (available == nullptr || *available == '\0') continue;
    // Each converter is opened just to learn its canonical name; one that cannot be opened ends
    // the listing with ICUResult.
    ICUConverter converter(available, InvalidCharacterAction::Stop);
    std::string iana = IANAConverterName(converter.CanonicalName());
    if (!iana.empty()) names.push_back(std::move(iana));
  }
  // Several converters can share an IANA name, and unique removes only neighbouring duplicates, so
  // the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}
