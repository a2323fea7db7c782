/*
 * Reads a whole file in chunks, settles its encoding from the first chunk and converts the
 * collected bytes to UTF-8 in one step. UTF-8 input is checked and copied instead of converted,
 * and a positive result code from either route is thrown.
 */
#include "encoding/TextFiles.h"

#include <unicode/utypes.h>

#include "encoding/ICUConverter.h"
#include "foundation/text/RawByteText.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileReadingLoop.h"
#include "platform/files/WholeFiles.h"

namespace {

// The converter passes UTF-8 through unchecked, so UTF-8 text is checked
// here; malformed bytes are reported as the converter would report them.
CharacterSetResult CheckUTF8(ICUConverter& converter, UStringRef<IANANamedTextEncoding> text) {
  if (IsRepresentableAsUTF8(UStringRef<Binary8Bit>(text.Begin(), text.End()))) return CharacterSetResult();
  CopiedUString<UTF16> ignored;
  CharacterSetResult r = converter.ToUnicode(text.Begin(), text.End(), ignored);
  // The caller sees only the code, so if the converter accepts bytes the check refused, an error
  // is set here to keep them from passing.
  if (r.code <= 0) r = CharacterSetResult(ICUResult(U_ILLEGAL_CHAR_FOUND, "ucnv_toUChars"));
  return r;
}

}  // namespace

CopiedUString<UTF8> ReadTextFile(const FileLocation& location, const IANANamedTextEncoding& defaultEncoding) {
  UnixPlatform::FileReadingPath path(location);
  CopiedUString<IANANamedTextEncoding> text;
  {
    std::uint8_t buffer[TextFileReadBufferSize];
    FileReadingLoop loop(buffer, buffer + sizeof buffer, path, 0);
    // An empty file returns before a converter is opened, so an unknown default encoding goes
    // unnoticed here.
    if (loop.Remaining() == 0) {
      path.Close();
      return CopiedUString<UTF8>();
    }
    // A byte-order mark counts only at the very start of the file.
    text = CopiedUString<IANANamedTextEncoding>(
        DetectByteOrderMark(ByteRange(loop.ChunkBegin(), loop.ChunkEnd()), defaultEncoding));
    // Later chunks are appended as raw bytes. A character may straddle two chunks, so conversion
    // has to wait for the complete text.
    for (loop.Advance(); loop.Remaining() != 0; loop.Advance()) {
      text.AppendText(UStringRef<IANANamedTextEncoding>(loop.ChunkBegin(), loop.ChunkEnd()));
    }
  }
  // The name is the one settled from the first chunk: the mark's encoding or the caller's default.
  ICUConverter converter(text.TextEncoding().CName(), InvalidCharacterAction::Substitute, true);
  CopiedUString<UTF8> result;
  CharacterSetResult r;
  if (converter.IsUTF8()) {
    r = CheckUTF8(converter, text.Ref());
    if (r.code <= 0) result = CopiedUString<UTF8>(text.Begin(), text.End());
  } else {
    r = converter.ToUTF8(text.Ref(), result);
  }
  if (r.code > 0) throw r;
  path.Close();
  return result;
}
