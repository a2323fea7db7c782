#include "encoding/FileLineLoop.h"

#include <unicode/ucnv.h>

#include <cstring>
#include <vector>

#include "encoding/TextEncodings.h"
#include "foundation/text/CharsetNames.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/RawByteText.h"
#include "platform/files/WholeFiles.h"

namespace {

const IANANamedTextEncoding& UTF8Name() {
  static const IANANamedTextEncoding name("UTF-8");
  return name;
}

constexpr char kTranscodeCall[] = "FileLineLoop::TranscodeHelper";

// Converts the whole text from the source's set to the target's, through
// UTF-16. On failure the output holds what was converted before the bad input,
// and the result names the bytes (or characters) that could not be taken.
CharacterSetResult ConvertAll(ICUConverter& source, const std::uint8_t* begin, const std::uint8_t* end,
                              ICUConverter& target, std::vector<std::uint8_t>& out) {
  CharacterSetResult failure;
  std::vector<UChar> wide(static_cast<std::size_t>(end - begin) + 16);
  UChar* unitsEnd = wide.data();
  {
    UConverter* c = source.Handle();
    ucnv_reset(c);
    const char* from = reinterpret_cast<const char*>(begin);
    for (;;) {
      UErrorCode err = U_ZERO_ERROR;
      ucnv_toUnicode(c, &unitsEnd, wide.data() + wide.size(), &from, reinterpret_cast<const char*>(end), nullptr,
                     true, &err);
      if (err == U_BUFFER_OVERFLOW_ERROR) {
        const std::size_t used = static_cast<std::size_t>(unitsEnd - wide.data());
        wide.resize(2 * wide.size());
        unitsEnd = wide.data() + used;
        continue;
      }
      if (U_FAILURE(err)) {
        char bad[32];
        std::int8_t n = sizeof bad;
        UErrorCode ignored = U_ZERO_ERROR;
        ucnv_getInvalidChars(c, bad, &n, &ignored);
        failure = U_FAILURE(ignored) ? CharacterSetResult(ICUResult(err, "ucnv_toUnicode"))
                                     : CharacterSetResult(ICUResult(err, "ucnv_toUnicode"),
                                                          reinterpret_cast<const std::uint8_t*>(bad), n);
      }
      break;
    }
  }
  out.resize(2 * static_cast<std::size_t>(unitsEnd - wide.data()) + 16);
  std::uint8_t* written = out.data();
  {
    UConverter* c = target.Handle();
    ucnv_reset(c);
    const UChar* from = wide.data();
    for (;;) {
      UErrorCode err = U_ZERO_ERROR;
      char* to = reinterpret_cast<char*>(written);
      ucnv_fromUnicode(c, &to, reinterpret_cast<const char*>(out.data() + out.size()), &from, unitsEnd, nullptr, true,
                       &err);
      written = reinterpret_cast<std::uint8_t*>(to);
      if (err == U_BUFFER_OVERFLOW_ERROR) {
        const std::size_t used = static_cast<std::size_t>(written - out.data());
        out.resize(2 * out.size());
        written = out.data() + used;
        continue;
      }
      if (U_FAILURE(err) && failure.code <= 0) {
        UChar bad[32];
        std::int8_t n = 32;
        UErrorCode ignored = U_ZERO_ERROR;
        ucnv_getInvalidUChars(c, bad, &n, &ignored);
        failure = U_FAILURE(ignored) ? CharacterSetResult(ICUResult(err, "ucnv_fromUnicode"))
                                     : CharacterSetResult(ICUResult(err, "ucnv_fromUnicode"),
                                                          reinterpret_cast<const std::uint16_t*>(bad), n);
      }
      break;
    }
  }
  out.resize(static_cast<std::size_t>(written - out.data()));
  return failure;
}

// Whether the text is made of characters of the converter's set.
CharacterSetResult Validate(ICUConverter& converter, UStringRef<IANANamedTextEncoding> text) {
  if (converter.IsUTF8()) {
    if (IsRepresentableAsUTF8(UStringRef<Binary8Bit>(text.Begin(), text.End()))) return CharacterSetResult();
  }
  CopiedUString<UTF16> ignored;
  CharacterSetResult r = converter.ToUnicode(text.Begin(), text.End(), ignored);
  // The library's UTF-8 decoder and the strict check disagree only on forms
  // the system never accepts as text.
  if (r.code <= 0 && converter.IsUTF8()) r = CharacterSetResult(ICUResult(U_ILLEGAL_CHAR_FOUND, "ucnv_toUChars"));
  return r;
}

}  // namespace

// ---- FileLineLoop ----------------------------------------------------------

FileLineLoop::FileLineLoop(std::uint8_t* bufferBegin, std::uint8_t* bufferEnd, UnixPlatform::FileReadingPath& path,
                           std::uint64_t startOffset, const IANANamedTextEncoding& defaultEncoding, bool lenient)
    : bufferBegin_(bufferBegin),
      bufferEnd_(bufferEnd),
      filledEnd_(bufferBegin),
      lineBegin_(bufferBegin),
      lineEnd_(bufferBegin),
      terminatorEnd_(bufferBegin),
      fileEncoding_(defaultEncoding),
      lenient_(lenient) {
  VLT_REQUIRE(bufferBegin < bufferEnd &&
              static_cast<std::uint64_t>(bufferEnd - bufferBegin) >= MinimumBufferSize);
  // The mark is looked for at the very start of the file, whatever offset
  // the lines are read from.
  std::uint8_t head[4];
  FileReader probe(path, 0);
  ByteCursor cursor(head, head + sizeof head);
  while (!cursor.IsFull() && probe.HasData()) {
    const std::uint8_t* before = cursor.current;
    probe.Read(cursor);
    if (cursor.current == before) break;
  }
  const UStringRef<IANANamedTextEncoding> afterMark =
      DetectByteOrderMark(ByteRange(head, cursor.current), defaultEncoding);
  fileEncoding_ = afterMark.TextEncoding();
  const std::uint64_t markLength = static_cast<std::uint64_t>(afterMark.Begin() - head);

  reader_.Init(path, startOffset + markLength);
  Fill();

  converter_ = std::make_unique<ICUConverter>(fileEncoding_.CName(), InvalidCharacterAction::Stop, true);
  utf8Converter_ = std::make_unique<ICUConverter>("UTF-8", InvalidCharacterAction::Stop, true);
  step_ = static_cast<std::uint64_t>(converter_->MinCharSize() > 0 ? converter_->MinCharSize() : 1);

  static const std::uint8_t cr = '\r';
  static const std::uint8_t lf = '\n';
  // Some converters ("UTF-16", "UTF-32") put a byte-order mark before what
  // they write; the patterns are the characters alone.
  crPattern_ = TranscodeHelper(UStringRef<IANANamedTextEncoding>(UTF8Name(), &cr, &cr + 1), fileEncoding_);
  crPattern_ = CopiedUString<IANANamedTextEncoding>(
      DetectByteOrderMark(ByteRange(crPattern_.Begin(), crPattern_.End()), fileEncoding_));
  lfPattern_ = TranscodeHelper(UStringRef<IANANamedTextEncoding>(UTF8Name(), &lf, &lf + 1), fileEncoding_);
  lfPattern_ = CopiedUString<IANANamedTextEncoding>(
      DetectByteOrderMark(ByteRange(lfPattern_.Begin(), lfPattern_.End()), fileEncoding_));
  if (crPattern_.IsEmpty() || lfPattern_.IsEmpty()) throw ExpectedFileEncodingMismatch(fileEncoding_);

  FindLine(lineBegin_);
}

FileLineLoop::~FileLineLoop() = default;

UStringRef<IANANamedTextEncoding> FileLineLoop::CurrentLine() const {
  return UStringRef<IANANamedTextEncoding>(fileEncoding_, lineBegin_, lineEnd_);
}

UStringRef<IANANamedTextEncoding> FileLineLoop::Terminator() const {
  return UStringRef<IANANamedTextEncoding>(fileEncoding_, lineEnd_, terminatorEnd_);
}

void FileLineLoop::Fill() {
  ByteCursor cursor(filledEnd_, bufferEnd_);
  while (!cursor.IsFull() && reader_.HasData()) {
    const std::uint8_t* before = cursor.current;
    reader_.Read(cursor);
    if (cursor.current == before) break;
  }
  filledEnd_ = cursor.current;
  atEnd_ = !cursor.IsFull() || !reader_.HasData();
}

void FileLineLoop::Compact() {
  const std::uint64_t keep = static_cast<std::uint64_t>(filledEnd_ - lineBegin_);
  std::memmove(bufferBegin_, lineBegin_, keep);
  lineBegin_ = bufferBegin_;
  filledEnd_ = bufferBegin_ + keep;
  Fill();
}

std::uint64_t FileLineLoop::LineEndAt(const std::uint8_t* p, bool& isCR) const {
  const std::uint64_t room = static_cast<std::uint64_t>(filledEnd_ - p);
  if (crPattern_.Length() <= room && std::memcmp(p, crPattern_.Begin(), crPattern_.Length()) == 0) {
    isCR = true;
    return crPattern_.Length();
  }
  if (lfPattern_.Length() <= room && std::memcmp(p, lfPattern_.Begin(), lfPattern_.Length()) == 0) {
    isCR = false;
    return lfPattern_.Length();
  }
  return 0;
}

void FileLineLoop::Advance() {
  if (!hasLine_) return;
  // After a piece the search starts at the first byte it left out; after a
  // line, behind its line end.
  lineBegin_ = isPiece_ ? lineEnd_ : terminatorEnd_;
  FindLine(lineBegin_);
}

void FileLineLoop::FindLine(const std::uint8_t* searchFrom) {
  isPiece_ = false;
  for (;;) {
    if (lineBegin_ == filledEnd_ && atEnd_) {
      hasLine_ = false;
      lineEnd_ = terminatorEnd_ = lineBegin_;
      return;
    }
    // Line ends are searched character by character in the file's encoding,
    // so a 0x0D byte inside a UTF-16 character is never taken for a CR.
    const std::uint8_t* p = searchFrom;
    const std::uint8_t* pendingEnd = nullptr;  // a line end waiting for its next character
    for (; p + step_ <= filledEnd_; p += step_) {
      bool isCR = false;
      const std::uint64_t first = LineEndAt(p, isCR);
      if (first == 0) continue;
      const std::uint8_t* next = p + first;
      const CopiedUString<IANANamedTextEncoding>& other = isCR ? lfPattern_ : crPattern_;
      const std::uint64_t room = static_cast<std::uint64_t>(filledEnd_ - next);
      if (room < other.Length() && !atEnd_) {
        pendingEnd = p;
        break;
      }
      std::uint64_t length = first;
      if (room >= other.Length() && std::memcmp(next, other.Begin(), other.Length()) == 0) length += other.Length();
      hasLine_ = true;
      lineEnd_ = p;
      terminatorEnd_ = p + length;
      return;
    }
    if (pendingEnd == nullptr && atEnd_) {
      // The last line runs to the end of the file without a line end.
      hasLine_ = true;
      lineEnd_ = terminatorEnd_ = filledEnd_;
      return;
    }
    if (lineBegin_ != bufferBegin_) {
      // Room can be made: move the line to the front, read more, go on
      // searching where the search stopped.
      const std::uint64_t searched = static_cast<std::uint64_t>(p - lineBegin_);
      Compact();
      searchFrom = lineBegin_ + searched;
      continue;
    }
    // The line fills the whole buffer: hand out what is complete of it.
    const std::uint8_t* cut = pendingEnd != nullptr ? pendingEnd : LastCompleteCharacter(lineBegin_, filledEnd_);
    if (cut == lineBegin_) throw ExpectedFileEncodingMismatch(fileEncoding_);
    hasLine_ = true;
    isPiece_ = true;
    lineEnd_ = terminatorEnd_ = cut;
    return;
  }
}

const std::uint8_t* FileLineLoop::LastCompleteCharacter(const std::uint8_t* from, const std::uint8_t* to) {
  if (converter_->IsSingleByte()) return to;
  if (converter_->IsUTF8()) {
    for (const std::uint8_t* p = to; p > from;) {
      --p;
      const std::uint8_t b = *p;
      if (b < 0x80) return p + 1;
      if (b < 0xC0) continue;  // a continuation byte
      std::uint64_t length = 0;
      if (b >= 0xC2 && b <= 0xDF) length = 2;
      else if (b >= 0xE0 && b <= 0xEF) length = 3;
      else if (b >= 0xF0 && b <= 0xF4) length = 4;
      // A byte that begins no sequence is left to the conversion to refuse.
      if (length == 0) return p + 1;
      if (static_cast<std::uint64_t>(to - p) >= length) return p + length;
      // An incomplete sequence: the cut lies before it.
    }
    return from;
  }
  // Any other set: step back a character position at a time and ask the
  // converter to decode one character there. Positions stay aligned to the
  // line's start, so a UTF-16 or UTF-32 character is never decoded from its
  // middle.
  const std::uint64_t span = static_cast<std::uint64_t>(to - from);
  for (std::uint64_t at = span - span % step_; at >= step_;) {
    at -= step_;
    const char* source = reinterpret_cast<const char*>(from + at);
    UErrorCode err = U_ZERO_ERROR;
    ucnv_reset(converter_->Handle());
    ucnv_getNextUChar(converter_->Handle(), &source, reinterpret_cast<const char*>(to), &err);
    if (U_SUCCESS(err)) return reinterpret_cast<const std::uint8_t*>(source);
    if (err != U_INVALID_CHAR_FOUND && err != U_TRUNCATED_CHAR_FOUND && err != U_ILLEGAL_CHAR_FOUND) break;
  }
  return from;
}

ICUConverter& FileLineLoop::ConverterFor(const IANANamedTextEncoding& encoding,
                                         std::unique_ptr<ICUConverter>& adHoc) {
  if (converter_ != nullptr && SameCharsetName(encoding, fileEncoding_)) return *converter_;
  if (utf8Converter_ != nullptr && SameCharsetName(encoding, UTF8Name())) return *utf8Converter_;
  adHoc = std::make_unique<ICUConverter>(encoding.CName(), InvalidCharacterAction::Stop, true);
  return *adHoc;
}

CopiedUString<IANANamedTextEncoding> FileLineLoop::TranscodeHelper(UStringRef<IANANamedTextEncoding> text,
                                                                   const IANANamedTextEncoding& target) {
  if (SameCharsetName(text.TextEncoding(), target)) {
    if (!lenient_) {
      std::unique_ptr<ICUConverter> adHoc;
      CharacterSetResult r = Validate(ConverterFor(target, adHoc), text);
      if (r.code > 0) {
        r.function = kTranscodeCall;
        throw r;
      }
    }
    return CopiedUString<IANANamedTextEncoding>(target, text.Begin(), text.End());
  }
  std::unique_ptr<ICUConverter> sourceAdHoc;
  std::unique_ptr<ICUConverter> targetAdHoc;
  ICUConverter& source = ConverterFor(text.TextEncoding(), sourceAdHoc);
  ICUConverter& into = ConverterFor(target, targetAdHoc);
  std::vector<std::uint8_t> out;
  CharacterSetResult r = ConvertAll(source, text.Begin(), text.End(), into, out);
  if (r.code > 0 && !lenient_) {
    r.function = kTranscodeCall;
    throw r;
  }
  return CopiedUString<IANANamedTextEncoding>(target, out.data(), out.data() + out.size());
}

// ---- FileLineReader --------------------------------------------------------

FileLineReader::FileLineReader(const FileLocation& location) : FileLineReader(location, GetLocalEncoding()) {}

FileLineReader::FileLineReader(const FileLocation& location, const IANANamedTextEncoding& defaultEncoding)
    : path_(location), loop_(buffer_, buffer_ + BufferSize, path_, 0, defaultEncoding, false) {
  NextLine();
}

void FileLineReader::NextLine() {
  line_ = CopiedUString<UTF8>();
  bool any = false;
  while (loop_.HasLine()) {
    any = true;
    const CopiedUString<IANANamedTextEncoding> piece = loop_.TranscodeHelper(loop_.CurrentLine(), UTF8Name());
    line_.AppendText(UStringRef<UTF8>(piece.Begin(), piece.End()));
    const bool complete = !loop_.IsPiece();
    loop_.Advance();
    if (complete) break;
  }
  hasLine_ = any;
}
