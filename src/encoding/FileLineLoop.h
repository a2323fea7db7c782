#pragma once
// Line-oriented text files (tables, lists, password files) in any character
// set: UTF-8 or UTF-16/32 with a byte-order mark, or a default encoding
// without one. FileLineLoop reads the file through the caller's fixed buffer
// and splits it into lines in the file's own encoding, so no byte is
// converted twice and memory stays bounded by the buffer; FileLineReader is
// the ready-to-use form that hands out each whole line as UTF-8.
//
//   for (FileLineReader lines(location); lines.HasLine(); lines.NextLine())
//     Use(lines.Line());                 // without its line end
//
// CR, LF, CR LF and LF CR each end one line; CR CR and LF LF end two (the
// second empty). A line end is judged only once the character after it is in
// the buffer (or the file has ended), so a CR LF pair split by a buffer
// refill still ends one line, in every encoding. A file ending with a line
// end has no empty line after it.
#include <cstdint>
#include <memory>

#include "encoding/ICUConverter.h"
#include "foundation/text/NamedText.h"
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileReaders.h"

// No character boundary can be found in a full buffer: the file is not in
// the encoding it was taken to be in. Thrown by value; outside the
// DebuggableException hierarchy.
class ExpectedFileEncodingMismatch {
 public:
  explicit ExpectedFileEncodingMismatch(const IANANamedTextEncoding& encoding) : encoding_(encoding) {}
  const IANANamedTextEncoding& Encoding() const { return encoding_; }

 private:
  IANANamedTextEncoding encoding_;
};

// The lines of a file, one line (or, for a line longer than the buffer, one
// piece of it) at a time, as bytes in the file's encoding inside the buffer.
// Reads forward only; after an exception it is not usable further.
class FileLineLoop {
 public:
  // The smallest buffer the loop works with (two characters of four bytes
  // must fit with room to spare).
  static constexpr std::uint64_t MinimumBufferSize = 16;

  // Looks for a byte-order mark at offset 0 of the file (its encoding then
  // replaces the default), starts reading at startOffset plus the mark's
  // length and finds the first line. Strict (lenient false): text that is
  // not in the file's encoding throws CharacterSetResult from
  // TranscodeHelper; lenient: what converts is kept and the rest dropped.
  // An encoding the converter library does not know throws ICUResult.
  FileLineLoop(std::uint8_t* bufferBegin, std::uint8_t* bufferEnd, UnixPlatform::FileReadingPath& path,
               std::uint64_t startOffset, const IANANamedTextEncoding& defaultEncoding, bool lenient);
  ~FileLineLoop();
  FileLineLoop(const FileLineLoop&) = delete;
  FileLineLoop& operator=(const FileLineLoop&) = delete;

  // The text in the target encoding, labelled with the target's name. Strict
  // mode throws CharacterSetResult with the call name
  // "FileLineLoop::TranscodeHelper".
  CopiedUString<IANANamedTextEncoding> TranscodeHelper(UStringRef<IANANamedTextEncoding> text,
                                                       const IANANamedTextEncoding& target);

  // Moves to the next line or piece. ExpectedFileEncodingMismatch when the
  // buffer holds no complete character.
  void Advance();

  // Whether there is a current line or piece; false once the file is used up.
  bool HasLine() const { return hasLine_; }
  // The current line or piece, without its line end; borrows the buffer.
  UStringRef<IANANamedTextEncoding> CurrentLine() const;
  // The line end after the current line; empty for a piece that the next one
  // continues, and for a last line that runs to the end of the file.
  UStringRef<IANANamedTextEncoding> Terminator() const;
  // The current line continues in the next piece.
  bool IsPiece() const { return isPiece_; }
  // The reader has delivered the whole file.
  bool AtEnd() const { return atEnd_; }
  const IANANamedTextEncoding& FileEncoding() const { return fileEncoding_; }

 private:
  void Fill();
  void Compact();
  void FindLine(const std::uint8_t* searchFrom);
  // The length of a line-end character at p, or 0.
  std::uint64_t LineEndAt(const std::uint8_t* p, bool& isCR) const;
  // The end of the last complete character in [from, to).
  const std::uint8_t* LastCompleteCharacter(const std::uint8_t* from, const std::uint8_t* to);
  ICUConverter& ConverterFor(const IANANamedTextEncoding& encoding, std::unique_ptr<ICUConverter>& adHoc);

  std::uint8_t* bufferBegin_;
  std::uint8_t* bufferEnd_;
  FileReader reader_;
  std::uint8_t* filledEnd_;
  const std::uint8_t* lineBegin_;
  const std::uint8_t* lineEnd_;
  const std::uint8_t* terminatorEnd_;
  IANANamedTextEncoding fileEncoding_;
  std::unique_ptr<ICUConverter> converter_;
  std::unique_ptr<ICUConverter> utf8Converter_;
  CopiedUString<IANANamedTextEncoding> crPattern_;
  CopiedUString<IANANamedTextEncoding> lfPattern_;
  std::uint64_t step_ = 1;  // the converter's minimum character size
  bool atEnd_ = false;
  bool lenient_;
  bool hasLine_ = false;
  bool isPiece_ = false;
};

// A text file read line by line as UTF-8 through a 2,048-byte buffer; a line
// longer than the buffer is assembled from its pieces. Strict: bytes that are
// not in the file's encoding throw CharacterSetResult.
class FileLineReader {
 public:
  static constexpr std::uint64_t BufferSize = 2048;

  // Files without a byte-order mark are taken to be in the process's local
  // encoding (GetLocalEncoding, set at start-up).
  explicit FileLineReader(const FileLocation& location);
  FileLineReader(const FileLocation& location, const IANANamedTextEncoding& defaultEncoding);
  FileLineReader(const FileLineReader&) = delete;
  FileLineReader& operator=(const FileLineReader&) = delete;

  bool HasLine() const { return hasLine_; }
  // Reads the following line.
  void NextLine();
  // The current line without its line end.
  UStringRef<UTF8> Line() const { return line_.Ref(); }

 private:
  std::uint8_t buffer_[BufferSize];
  UnixPlatform::FileReadingPath path_;
  FileLineLoop loop_;
  bool hasLine_ = false;
  CopiedUString<UTF8> line_;
};
