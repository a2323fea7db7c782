#pragma once
// The "##SC001" compressed file format in which sites, site files and file
// lists are stored:
//
//   offset 0   "##SC001" and a zero byte
//   offset 8   CRC-32/BZIP2 of the uncompressed content, most significant byte
//              first (zero when the writer did not write into a file). Readers
//              check a non-zero field once the stream has ended: content
//              damage that zlib's own check misses is still refused.
//   offset 12  the content as one zlib stream
//
// - CompressedFileWriter compresses a stream into the format, at zlib's
//   default level or, for large content written while someone waits, fast
//   (see CompressedFileWriter::Effort).
// - CompressedFileReader reads the uncompressed content of such a stream,
//   optionally refusing to expand beyond a limit (for content from outside).
// - CompressionRemover passes a stream on unchanged unless it is in the
//   format, in which case it passes on the expanded content.
//
//   CompressionRemover plain(target);
//   plain.ReceiveAll(maybeCompressedBytes);
#include <zlib.h>

#include <cstdint>
#include <memory>

#include "crypto/digests/ChecksumReceiver.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "platform/files/FileReaders.h"
#include "platform/files/FileSinks.h"
#include "sites/archives/ZlibFilters.h"

class FileLocation;
class MessageReceiver;

// The first 8 bytes are not "##SC001" and a zero byte.
VLT_DECLARE_EXCEPTION(FileStartingBytesNotRecognized, FormatError);
// A read found the content expanded beyond the reader's limit.
VLT_DECLARE_EXCEPTION(UntrustedByteLimitExceeded, DebuggableException);
// The content does not match the CRC field (ZlibException, from
// ZlibFilters.h, reports a damaged or truncated zlib stream).
VLT_DECLARE_EXCEPTION(CompressedFileChecksumMismatch, FormatError);

class CompressedFileWriter : public DataReceiver {
 public:
  // Default: zlib's default level. Fast: zlib's fastest level, and content
  // that looks incompressible (pieces whose byte values are spread almost
  // evenly) is stored instead of searched for matches, which costs as much
  // as compressing it and gains nothing. Every reader inflates either.
  enum class Effort { Default, Fast };

  CompressedFileWriter();
  ~CompressedFileWriter() override;
  CompressedFileWriter(const CompressedFileWriter&) = delete;
  CompressedFileWriter& operator=(const CompressedFileWriter&) = delete;

  // Compressed bytes go to the receiver; the CRC field stays zero.
  void SetOutput(DataReceiver& output) { output_ = &output; }
  // Compressed bytes go into the open file from its start; the CRC field is
  // filled in at End.
  CompressedFileWriter& SetOutputFile(UnixPlatform::FileWritingPath& file);
  // Applies from the next content on; may change between pieces.
  void SetEffort(Effort effort);

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  void Deflate(const std::uint8_t* begin, const std::uint8_t* end, int flush);
  // Fast effort: the level for one piece, switched to when it differs.
  void DeflateFast(const std::uint8_t* begin, const std::uint8_t* end);
  // Fast effort: deflates what is staged, at the level it calls for.
  void DeflateStaged();
  void SwitchLevel(int level);

  DataReceiver* output_ = nullptr;
  Effort effort_ = Effort::Default;
  int level_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;
  // Fast effort: content gathered into whole pieces before the level is
  // chosen, so a writer that sends many small pieces (an archive of small
  // files: a header, then a file of a few KiB) still has incompressible
  // content stored rather than searched.
  std::unique_ptr<std::uint8_t[]> stage_;
  std::size_t staged_ = 0;
  UnixPlatform::FileWritingPath* file_ = nullptr;
  FileDataSink fileSink_;
  z_stream stream_{};
  bool open_ = false;
  ChecksumReceiver checksum_;
};

class CompressedFileReader : public DataReader {
 public:
  CompressedFileReader();
  // Reads the header at once (NoMoreData for a shorter source,
  // FileStartingBytesNotRecognized for another format).
  explicit CompressedFileReader(DataReader& source);
  explicit CompressedFileReader(UnixPlatform::FileReadingPath& file);
  ~CompressedFileReader() override;
  CompressedFileReader(const CompressedFileReader&) = delete;
  CompressedFileReader& operator=(const CompressedFileReader&) = delete;

  void Open(DataReader& source);
  // 0: no limit. Set before reading.
  void SetUntrustedByteLimit(std::uint64_t limit) { limit_ = limit; }

  // Starts the content again from the source's start.
  void Rewind() override;
  bool AtEnd() override { return outputFill_ == 0; }
  // ZlibException for a damaged stream; CompressedFileChecksumMismatch;
  // UntrustedByteLimitExceeded.
  void Read(ByteCursor& cursor) override;

 private:
  void ReadHeader();
  void Inflate(ByteCursor& target);

  z_stream stream_{};
  bool streamEnded_ = false;
  FileReader fileReader_;
  std::unique_ptr<std::uint8_t[]> input_;
  std::uint8_t* inputBegin_ = nullptr;
  std::uint8_t* inputEnd_ = nullptr;
  std::uint8_t output_[1024] = {};
  std::uint32_t outputFill_ = 0;
  std::uint64_t limit_ = 0;
  std::uint64_t count_ = 0;
  DataReader* source_ = nullptr;
  std::uint32_t storedChecksum_ = 0;
  ChecksumReceiver checksum_;
};

class CompressionRemover : public DataReceiver {
 public:
  explicit CompressionRemover(DataReceiver& target);
  ~CompressionRemover() override;
  CompressionRemover(const CompressionRemover&) = delete;
  CompressionRemover& operator=(const CompressionRemover&) = delete;

  // Content from outside: expanding beyond `limit` bytes (0: no limit)
  // raises UntrustedByteLimitExceeded while inflating, before the excess
  // reaches the target. Set before Begin.
  void SetUntrustedByteLimit(std::uint64_t limit);

  void Begin() override { headerFill_ = 0; }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  class Inflater;
  DataReceiver* target_;
  DataReceiver* current_;
  std::uint8_t header_[12] = {};
  std::uint32_t headerFill_ = 0;
  std::unique_ptr<Inflater> inflater_;
};

// The uncompressed bytes of a "##SC001" file, in pieces of at most 2,048
// bytes between one Begin and one End.
void ReadCompressedFile(const FileLocation& location, DataReceiver& receiver);
// The same, read as a MIME message.
void ReadCompressedMessageFile(const FileLocation& location, MessageReceiver& receiver);
// Writes the uncompressed content (or the source compressed) to the
// destination, which is replaced in one step only once it is complete.
void DecompressFile(const FileLocation& source, const FileLocation& destination);
void CompressFile(const FileLocation& source, const FileLocation& destination);
