/*
 * Runs bytes through one zlib stream in fixed-size pieces. The constructor opens the stream for
 * its mode, Step makes a single zlib call and keeps the result in last_, and CanEnd reads that
 * result. ZlibDataMaker loops over Filter while input arrives and over Finish at the end, pushing
 * what lands in its 1024-byte buffer to the target. The whole-range helpers drive that maker into
 * a string whose size can be limited.
 */
#include "sites/archives/ZlibFilters.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

struct ZlibFilter::Stream {
  z_stream z{};
};

ZlibException::ZlibException(const char* zlibMessage) {
  if (zlibMessage != nullptr && *zlibMessage != '\0') text_ = std::string(zlibMessage) + " (ZlibException)";
}

UStringRef<UTF8> ZlibException::Description() const noexcept {
  const auto* b = reinterpret_cast<const std::uint8_t*>(text_.data());
  return UStringRef<UTF8>(b, b + text_.size());
}

ZlibFilter::ZlibFilter(Mode mode) : stream_(std::make_unique<Stream>()), mode_(mode) {
  z_stream* z = &stream_->z;
  int result = Z_STREAM_ERROR;
  switch (mode) {
    case Compress:
      result = deflateInit(z, Z_DEFAULT_COMPRESSION);
      break;
    case Decompress:
      result = inflateInit(z);
      break;
    case GzipCompress:
      // 31 is a 15-bit window plus 16, which makes zlib write the gzip wrapper instead of its own.
      result = deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
      break;
    case GzipDecompress:
      result = inflateInit2(z, 31);
      break;
  }
  if (result != Z_OK) throw ZlibInitError();
}

ZlibFilter::~ZlibFilter() {
  // The end call has to match the init call chosen for the mode, because deflate and inflate keep
  // different state behind z.
  if (mode_ == Decompress || mode_ == GzipDecompress) {
    inflateEnd(&stream_->z);
  } else {
    deflateEnd(&stream_->z);
  }
}

void ZlibFilter::Step(ByteCursor* input, ByteCursor& output, bool finish) {
  z_stream* z = &stream_->z;
  // zlib counts in 32 bits: a larger range is taken in several steps.
  constexpr std::ptrdiff_t Most = std::numeric_limits<uInt>::max() / 2;
  const std::ptrdiff_t inLength = input != nullptr ? std::clamp<std::ptrdiff_t>(input->end - input->current, 0, Most) : 0;
  const std::ptrdiff_t outLength = std::clamp<std::ptrdiff_t>(output.end - output.current, 0, Most);
  z->next_in = input != nullptr ? input->current : nullptr;
  z->avail_in = static_cast<uInt>(inLength);
  z->next_out = output.current;
  z->avail_out = static_cast<uInt>(outLength);
  const bool inflating = mode_ == Decompress || mode_ == GzipDecompress;
  const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
  last_ = inflating ? inflate(z, flush) : deflate(z, flush);
  // Both positions move before the result is checked, so a throw still leaves the cursors at what
  // zlib consumed and produced.
  if (input != nullptr) input->current += inLength - static_cast<std::ptrdiff_t>(z->avail_in);
  output.current += outLength - static_cast<std::ptrdiff_t>(z->avail_out);
  // Z_BUF_ERROR throws too: inflate returns it when told to finish a stream whose data stopped
  // early.
  if (last_ != Z_OK && last_ != Z_STREAM_END) throw ZlibException(z->msg);
}

void ZlibFilter::Filter(ByteCursor& input, ByteCursor& output) { Step(&input, output, false); }

void ZlibFilter::Finish(ByteCursor& output) { Step(nullptr, output, true); }

void ZlibDataMaker::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  ByteCursor input(begin, end, begin);
  // An empty range makes no zlib call; a call that can make no progress would return Z_BUF_ERROR
  // and throw.
  while (input.current < input.end && !filter_.CanEnd()) {
    std::uint8_t buffer[1024];
    ByteCursor output(buffer, buffer + sizeof buffer);
    filter_.Filter(input, output);
    target_->ReceiveRange(buffer, output.current);
  }
}

void ZlibDataMaker::End() {
  // Deflate may hold more than one buffer of output: 2500 pending bytes leave as 1024, 1024 and
  // 452 before Z_STREAM_END stops the loop.
  while (!filter_.CanEnd()) {
    std::uint8_t buffer[1024];
    ByteCursor output(buffer, buffer + sizeof buffer);
    filter_.Finish(output);
    target_->ReceiveRange(buffer, output.current);
  }
  target_->End();
}

namespace {

// Appends to a text and refuses to let it grow past a limit.
class BoundedStringReceiver : public DataReceiver {
 public:
  BoundedStringReceiver(std::string& out, std::uint64_t limit) : out_(out), limit_(limit) {}
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    // The held size never exceeds the limit, so the subtraction cannot wrap. With limit 10 and 8
    // bytes held, 2 more pass and 3 throw.
    if (static_cast<std::uint64_t>(end - begin) > limit_ - out_.size()) throw ZlibOutputTooLarge();
    out_.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  }

 private:
  std::string& out_;
  std::uint64_t limit_;
};

std::string Run(ZlibFilter::Mode mode, ByteRange bytes, std::uint64_t limit = UINT64_MAX) {
  std::string out;
  BoundedStringReceiver sink(out, limit);
  ZlibDataMaker maker(mode);
  maker.SetReceiver(sink);
  maker.Begin();
  maker.ReceiveRange(bytes.begin, bytes.end);
  maker.End();
  return out;
}

}  // namespace

std::string ZlibCompressText(ByteRange bytes) { return Run(ZlibFilter::Compress, bytes); }
std::string ZlibDecompressText(ByteRange bytes) { return Run(ZlibFilter::Decompress, bytes); }
std::string ZlibDecompressText(ByteRange bytes, std::uint64_t limit) {
  return Run(ZlibFilter::Decompress, bytes, limit);
}
std::string ZlibGzipCompressText(ByteRange bytes) { return Run(ZlibFilter::GzipCompress, bytes); }
std::string ZlibGzipDecompressText(ByteRange bytes) { return Run(ZlibFilter::GzipDecompress, bytes); }

std::uint32_t ReadLittleEndian32(ByteRange bytes) {
  if (bytes.end - bytes.begin < 4) throw ConstDataTooSmall();
  // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of int. Bytes
  // 78 56 34 12 give 0x12345678.
  return static_cast<std::uint32_t>(bytes.begin[0]) | static_cast<std::uint32_t>(bytes.begin[1]) << 8 |
         static_cast<std::uint32_t>(bytes.begin[2]) << 16 | static_cast<std::uint32_t>(bytes.begin[3]) << 24;
}
