/*
 * Packs content into a marked header and one zlib stream, and unpacks it again by pulling or by
 * pushing. The writer goes from Begin through ReceiveRange to End; in fast effort the content is
 * first cut into pieces whose entropy decides the level. The pulling reader stays a little ahead
 * of its caller, so that it can tell when the content ends. The pushing remover holds back the
 * first 12 bytes until it knows whether to inflate or pass on. Both directions run a checksum over
 * the uncompressed bytes, and the functions at the end join these parts to files.
 */
#include "sites/archives/CompressedFiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/streams/LineFraming.h"
#include "platform/files/FileFeeding.h"
#include "platform/locations/FileLocation.h"

namespace {

constexpr std::uint8_t Marker[8] = {'#', '#', 'S', 'C', '0', '0', '1', 0};
constexpr std::size_t InputSize = 32768;
constexpr std::size_t OutputSize = 65536;

// Fast effort: each piece of this many bytes of the content, however the
// writer sent them, gets its own level. A shorter last piece gets its own
// from the minimum on, a still shorter one keeps the level before.
constexpr std::size_t LevelPiece = 65536;
constexpr std::size_t LevelPieceMinimum = 4096;
constexpr std::size_t EntropySample = 16384;
// Order-0 entropy, in bits per byte, from which a piece counts as
// incompressible. Compressed or encrypted content measures above 7.95 even
// on a 4 KiB sample; executables and text stay far below.
constexpr double IncompressibleEntropy = 7.9;

// Computes log2(n) minus the sum of c * log2(c) divided by n, where c is how often a byte value
// occurs. 4096 bytes with all 256 values 16 times each give 12 - 4 = 8 bits and count as
// incompressible; 16384 bytes spread evenly over 16 values give 14 - 10 = 4 and do not. The size
// must not be 0; the callers pass at least LevelPieceMinimum. The first EntropySample bytes decide
// for the whole piece.
bool LooksIncompressible(const std::uint8_t* begin, std::size_t size) {
  const std::size_t n = std::min(size, EntropySample);
  // Four tables, so consecutive equal bytes do not wait on each other.
  std::uint32_t counts[4][256] = {};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++counts[0][begin[i]];
    ++counts[1][begin[i + 1]];
    ++counts[2][begin[i + 2]];
    ++counts[3][begin[i + 3]];
  }
  for (; i < n; ++i) ++counts[0][begin[i]];
  double weighted = 0;
  for (int b = 0; b < 256; ++b) {
    const double c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
    // log2(0) is minus infinity, and 0 times that is not a number, which would spoil the whole
    // sum.
    if (c > 0) weighted += c * std::log2(c);
  }
  const double total = static_cast<double>(n);
  return std::log2(total) - weighted / total >= IncompressibleEntropy;
}

std::uint32_t BigEndian32(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]);
}

// A zero field means the writer recorded no checksum (it did not write into
// a file), so only a non-zero one is compared.
void CheckContent(std::uint32_t stored, const ChecksumReceiver& checksum) {
  if (stored != 0 && stored != checksum.Checksum()) throw CompressedFileChecksumMismatch();
}

}  // namespace

// ---- writer ----

CompressedFileWriter::CompressedFileWriter() = default;

CompressedFileWriter::~CompressedFileWriter() {
  // Frees zlib's state when End was not reached, for instance after an exception. End clears
  // open_, so the state is not freed twice.
  if (open_) deflateEnd(&stream_);
}

CompressedFileWriter& CompressedFileWriter::SetOutputFile(UnixPlatform::FileWritingPath& file) {
  file_ = &file;
  fileSink_.SetPath(file, 0);
  output_ = &fileSink_;
  return *this;
}

void CompressedFileWriter::SetEffort(Effort effort) {
  // What was staged belongs to the content before the change.
  if (open_ && effort != effort_) DeflateStaged();
  effort_ = effort;
  const int level = effort == Effort::Fast ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION;
  if (open_ && level != level_) SwitchLevel(level);
}

void CompressedFileWriter::Begin() {
  if (open_) deflateEnd(&stream_);
  stream_ = z_stream{};
  if (!buffer_) buffer_ = std::make_unique<std::uint8_t[]>(OutputSize);
  level_ = effort_ == Effort::Fast ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION;
  if (deflateInit(&stream_, level_) != Z_OK) throw ZlibException();
  open_ = true;
  staged_ = 0;
  checksum_.Begin();
  output_->Begin();
  // The last four bytes hold the place of the checksum, which is not known until all content has
  // passed.
  const std::uint8_t header[12] = {'#', '#', 'S', 'C', '0', '0', '1', 0, 0, 0, 0, 0};
  output_->ReceiveRange(header, header + 12);
}

// Hands zlib one range and sends on what it produces, one buffer at a time. All input is consumed
// on return, so callers may reuse their bytes at once. Z_BUF_ERROR is not treated as a failure: it
// can come when the round before filled the buffer exactly and nothing was left, and the loop then
// ends because the buffer stayed empty.
void CompressedFileWriter::Deflate(const std::uint8_t* begin, const std::uint8_t* end, int flush) {
  stream_.next_in = const_cast<Bytef*>(begin);
  stream_.avail_in = static_cast<uInt>(end - begin);
  std::uint8_t* buffer = buffer_.get();
  int result = Z_OK;
  // A full output buffer may leave output behind, so the loop goes on until
  // one comes back with room to spare.
  do {
    stream_.next_out = buffer;
    stream_.avail_out = OutputSize;
    result = deflate(&stream_, flush);
    if (result == Z_STREAM_ERROR) throw ZlibException();
    output_->ReceiveRange(buffer, buffer + (OutputSize - stream_.avail_out));
  } while (stream_.avail_in != 0 || stream_.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
}

void CompressedFileWriter::SwitchLevel(int level) {
  // What came before goes out under the old level first; deflateParams
  // would do the same, but only as far as its output space reaches.
  Deflate(nullptr, nullptr, Z_BLOCK);
  stream_.next_out = buffer_.get();
  stream_.avail_out = OutputSize;
  if (deflateParams(&stream_, level, Z_DEFAULT_STRATEGY) != Z_OK) throw ZlibException();
  output_->ReceiveRange(buffer_.get(), buffer_.get() + (OutputSize - stream_.avail_out));
  level_ = level;
}

void CompressedFileWriter::DeflateStaged() {
  if (staged_ == 0) return;
  const std::uint8_t* begin = stage_.get();
  // Below 4096 bytes the current level stays: 1000 bytes after a stored piece are stored as well.
  if (staged_ >= LevelPieceMinimum) {
    const int level = LooksIncompressible(begin, staged_) ? Z_NO_COMPRESSION : Z_BEST_SPEED;
    if (level != level_) SwitchLevel(level);
  }
  Deflate(begin, begin + staged_, Z_NO_FLUSH);
  staged_ = 0;
}

// Cuts the content every 65536 bytes, wherever the caller's ranges end. With 100 bytes staged and
// 70000 arriving, 65436 complete the piece, which is deflated, and the other 4564 wait in stage_
// for more content, a change of effort or End.
void CompressedFileWriter::DeflateFast(const std::uint8_t* begin, const std::uint8_t* end) {
  if (!stage_) stage_ = std::make_unique<std::uint8_t[]>(LevelPiece);
  while (begin < end) {
    const auto room = static_cast<std::ptrdiff_t>(LevelPiece - staged_);
    // Passing by the stage is right only while it is empty; otherwise these bytes would overtake
    // the staged ones.
    if (staged_ == 0 && end - begin >= room) {
      // A whole piece in the caller's bytes: no need to stage it.
      const int level = LooksIncompressible(begin, LevelPiece) ? Z_NO_COMPRESSION : Z_BEST_SPEED;
      if (level != level_) SwitchLevel(level);
      Deflate(begin, begin + LevelPiece, Z_NO_FLUSH);
      begin += LevelPiece;
      continue;
    }
    const std::uint8_t* stop = end - begin > room ? begin + room : end;
    std::memcpy(stage_.get() + staged_, begin, static_cast<std::size_t>(stop - begin));
    staged_ += static_cast<std::size_t>(stop - begin);
    begin = stop;
    if (staged_ == LevelPiece) DeflateStaged();
  }
}

void CompressedFileWriter::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  checksum_.ReceiveRange(begin, end);
  if (effort_ == Effort::Fast) {
    DeflateFast(begin, end);
    return;
  }
  // zlib takes at most 4 GiB per call.
  while (begin < end) {
    const std::uint8_t* stop = end - begin > (1 << 30) ? begin + (1 << 30) : end;
    Deflate(begin, stop, Z_NO_FLUSH);
    begin = stop;
  }
}

void CompressedFileWriter::End() {
  // Staged bytes have to go in before Z_FINISH, after which the stream takes no more. In default
  // effort nothing is staged and this does nothing.
  DeflateStaged();
  Deflate(nullptr, nullptr, Z_FINISH);
  deflateEnd(&stream_);
  open_ = false;
  if (file_ != nullptr) {
    const std::uint32_t crc = checksum_.Checksum();
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                   static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    FileWriter(*file_, 8).Receive(bytes, bytes + 4);
  }
  output_->End();
}

// ---- reader ----

CompressedFileReader::CompressedFileReader() : input_(new std::uint8_t[InputSize]) {
  if (inflateInit(&stream_) != Z_OK) throw ZlibException();
}

// The delegated constructor has completed by the time Open runs, so if Open throws, the destructor
// still runs and frees zlib's state.
CompressedFileReader::CompressedFileReader(DataReader& source) : CompressedFileReader() { Open(source); }

CompressedFileReader::CompressedFileReader(UnixPlatform::FileReadingPath& file) : CompressedFileReader() {
  fileReader_.Init(file, 0);
  Open(fileReader_);
}

CompressedFileReader::~CompressedFileReader() { inflateEnd(&stream_); }

void CompressedFileReader::Open(DataReader& source) {
  source_ = &source;
  ReadHeader();
}

void CompressedFileReader::ReadHeader() {
  std::uint8_t header[8];
  source_->ReadExactly(header, header + 8);
  if (std::memcmp(header, Marker, 8) != 0) throw FileStartingBytesNotRecognized();
  std::uint8_t crc[4];
  source_->ReadExactly(crc, crc + 4);
  storedChecksum_ = BigEndian32(crc);
  checksum_.Begin();
  count_ += 12;
  // Filling output_ right away lets AtEnd answer before the first Read: with empty content
  // outputFill_ stays 0.
  ByteCursor fill(output_, output_ + sizeof output_);
  Inflate(fill);
  outputFill_ = static_cast<std::uint32_t>(fill.current - output_);
}

void CompressedFileReader::Rewind() {
  count_ = 0;
  inflateReset(&stream_);
  streamEnded_ = false;
  inputBegin_ = inputEnd_ = nullptr;
  outputFill_ = 0;
  source_->Rewind();
  ReadHeader();
}

// Fills the target until it is full or the stream has ended; unused input stays between
// inputBegin_ and inputEnd_ for the next call. count_ and the checksum grow here, for bytes read
// ahead as well.
void CompressedFileReader::Inflate(ByteCursor& target) {
  while (target.current < target.end && !streamEnded_) {
    if (inputBegin_ == inputEnd_ && !source_->AtEnd()) {
      ByteCursor in(input_.get(), input_.get() + InputSize);
      source_->Read(in);
      inputBegin_ = input_.get();
      inputEnd_ = in.current;
    }
    const bool sourceDone = inputBegin_ == inputEnd_ && source_->AtEnd();
    stream_.next_in = inputBegin_;
    stream_.avail_in = static_cast<uInt>(inputEnd_ - inputBegin_);
    stream_.next_out = target.current;
    stream_.avail_out = static_cast<uInt>(std::min<std::ptrdiff_t>(target.end - target.current, 1 << 30));
    // With no input left, Z_FINISH asks zlib to complete the stream from what it holds.
    // Z_BUF_ERROR with room still in the target then means the end is missing, whereas with a full
    // target the next call carries on.
    const int result = inflate(&stream_, sourceDone ? Z_FINISH : Z_NO_FLUSH);
    const std::uint8_t* produced = stream_.next_out;
    count_ += static_cast<std::uint64_t>(produced - target.current);
    checksum_.ReceiveRange(target.current, produced);
    target.current = const_cast<std::uint8_t*>(produced);
    inputBegin_ = stream_.next_in;
    if (result == Z_STREAM_END) {
      streamEnded_ = true;
      CheckContent(storedChecksum_, checksum_);
    } else if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_MEM_ERROR || result == Z_STREAM_ERROR) {
      throw ZlibException();
    } else if (sourceDone && result == Z_BUF_ERROR && target.current < target.end) {
      // The source ended inside the stream.
      throw ZlibException();
    }
  }
}

// Serves the bytes read ahead first, then inflates straight into the caller's buffer, then reads
// ahead again. With 1024 bytes held, a cursor of 100 takes 100, and 924 move to the front with up
// to 100 new ones behind them; a cursor of 2048 takes all 1024 and inflates the rest directly. The
// direct step cannot overtake held bytes, because it finds room just when all of them were copied.
void CompressedFileReader::Read(ByteCursor& cursor) {
  if (limit_ != 0 && count_ > limit_) throw UntrustedByteLimitExceeded();
  const std::uint32_t copied =
      static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(cursor.end - cursor.current, outputFill_));
  std::memcpy(cursor.current, output_, copied);
  cursor.current += copied;
  Inflate(cursor);
  std::memmove(output_, output_ + copied, outputFill_ - copied);
  outputFill_ -= copied;
  ByteCursor fill(output_ + outputFill_, output_ + sizeof output_);
  // When the content ended exactly at the cursor's end, this is the call that meets the end of the
  // stream and compares the checksum.
  Inflate(fill);
  outputFill_ = static_cast<std::uint32_t>(fill.current - output_);
}

// ---- remover ----

// Inflates a zlib stream into the target: Begin begins it, End finishes the
// stream and ends it.
class CompressionRemover::Inflater : public DataReceiver {
 public:
  explicit Inflater(DataReceiver& target) : target_(&target) {}
  void SetStoredChecksum(std::uint32_t stored) { stored_ = stored; }
  void SetLimit(std::uint64_t limit) { limit_ = limit; }
  ~Inflater() override {
    if (open_) inflateEnd(&stream_);
  }
  void Begin() override {
    if (open_) inflateEnd(&stream_);
    stream_ = z_stream{};
    if (inflateInit(&stream_) != Z_OK) throw ZlibException();
    open_ = true;
    ended_ = false;
    produced_ = 0;
    checksum_.Begin();
    target_->Begin();
  }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override { Run(begin, end, Z_NO_FLUSH); }
  void End() override {
    Run(nullptr, nullptr, Z_FINISH);
    if (!ended_) throw ZlibException();  // the stream was cut short
    target_->End();
  }

 private:
  void Run(const std::uint8_t* begin, const std::uint8_t* end, int flush) {
    stream_.next_in = const_cast<Bytef*>(begin);
    stream_.avail_in = static_cast<uInt>(end - begin);
    std::uint8_t buffer[2048];
    do {
      if (ended_) return;  // bytes after the stream are ignored
      stream_.next_out = buffer;
      stream_.avail_out = sizeof buffer;
      const int result = inflate(&stream_, flush);
      if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_MEM_ERROR || result == Z_STREAM_ERROR) {
        throw ZlibException();
      }
      const std::size_t produced = sizeof buffer - stream_.avail_out;
      produced_ += produced;
      if (limit_ != 0 && produced_ > limit_) throw UntrustedByteLimitExceeded();
      checksum_.ReceiveRange(buffer, buffer + produced);
      if (result == Z_STREAM_END) {
        ended_ = true;
        // The comparison comes before the last piece is passed on, so a mismatch withholds that
        // piece; earlier ones have already reached the target.
        CheckContent(stored_, checksum_);
      }
      if (produced != 0) target_->ReceiveRange(buffer, buffer + produced);
      if (result == Z_BUF_ERROR) return;  // needs more input
    } while (stream_.avail_in != 0 || stream_.avail_out == 0);
  }

  DataReceiver* target_;
  z_stream stream_{};
  bool open_ = false;
  bool ended_ = false;
  std::uint32_t stored_ = 0;
  std::uint64_t limit_ = 0;
  std::uint64_t produced_ = 0;
  ChecksumReceiver checksum_;
};

void CompressionRemover::SetUntrustedByteLimit(std::uint64_t limit) { inflater_->SetLimit(limit); }

CompressionRemover::CompressionRemover(DataReceiver& target)
    : target_(&target), current_(&target), inflater_(std::make_unique<Inflater>(target)) {}

CompressionRemover::~CompressionRemover() = default;

// Collects 12 bytes across however many calls it takes, then picks the receiver for the rest. Of
// ranges of 5 and 20 bytes, the second gives 7 to the header and 13 to current_. The target's
// Begin waits until then: Inflater::Begin passes it on, or it is called here ahead of the held
// bytes.
void CompressionRemover::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (headerFill_ == sizeof header_) {
    current_->ReceiveRange(begin, end);
    return;
  }
  const std::size_t n = std::min<std::size_t>(sizeof header_ - headerFill_, static_cast<std::size_t>(end - begin));
  std::memcpy(header_ + headerFill_, begin, n);
  headerFill_ += static_cast<std::uint32_t>(n);
  begin += n;
  if (headerFill_ < sizeof header_) return;
  if (std::memcmp(header_, Marker, 8) == 0) {
    inflater_->SetStoredChecksum(BigEndian32(header_ + 8));
    current_ = inflater_.get();
    current_->Begin();
  } else {
    current_ = target_;
    target_->Begin();
    target_->ReceiveRange(header_, header_ + sizeof header_);
  }
  if (begin < end) current_->ReceiveRange(begin, end);
}

void CompressionRemover::End() {
  // Content shorter than a header, even none at all, is passed on as it is. The target has not
  // been begun yet, so it gets everything in one ReceiveAll.
  if (headerFill_ < sizeof header_) {
    target_->ReceiveAll(header_, header_ + headerFill_);
  } else {
    current_->End();
  }
  current_ = target_;
}

// ---- files ----

void ReadCompressedFile(const FileLocation& location, DataReceiver& receiver) {
  UnixPlatform::FileReadingPath path(location);
  CompressedFileReader reader(path);
  // The reader has already accepted the header here, so a file in another format throws before the
  // receiver gets Begin. A later failure leaves the receiver without End.
  receiver.Begin();
  std::uint8_t buffer[2048];
  while (reader.HasData()) {
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    reader.Read(cursor);
    receiver.ReceiveRange(buffer, cursor.current);
  }
  receiver.End();
}

void ReadCompressedMessageFile(const FileLocation& location, MessageReceiver& receiver) {
  MessageMaker message(receiver);
  LineMaker lines(message);
  ReadCompressedFile(location, lines);
}

void DecompressFile(const FileLocation& source, const FileLocation& destination) {
  TemporaryFile file(destination.Parent());
  {
    // The block ends the life of writer and bytes before Commit puts the file in place; a failure
    // in it skips Commit.
    FileWriter writer(file.Path(), 0);
    FileDataReceiver bytes(writer);
    ReadCompressedFile(source, bytes);
  }
  file.Commit(destination);
}

void CompressFile(const FileLocation& source, const FileLocation& destination) {
  TemporaryFile file(destination.Parent());
  CompressedFileWriter writer;
  writer.SetOutputFile(file.Path());
  // This has to return before Commit, since the checksum field is filled in when the writer's End
  // runs.
  ReadFileInto(source, writer);
  file.Commit(destination);
}
