#pragma once
// The system's wrappers around zlib: a DataFilter running one deflate or
// inflate stream (zlib or gzip format), a DataReceiver that pushes a byte
// stream through such a filter into another receiver, and whole-range
// helpers.
//
//   std::string packed = ZlibCompressText(ByteRange(text));
//   std::string again = ZlibDecompressText(ByteRange(packed));
//
//   ZlibDecompressingDataMaker inflate;
//   inflate.SetReceiver(sink).ReceiveAll(packed);   // sink gets the content
//
// A filter serves one stream; a new stream needs a new filter. zlib itself
// stays out of this header.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"

// zlib refused to set a stream up.
VLT_DECLARE_EXCEPTION(ZlibInitError, DebuggableException);
// A little-endian 32-bit value was read from fewer than 4 bytes.
VLT_DECLARE_EXCEPTION(ConstDataTooSmall, DebuggableException);

// A zlib call failed: damaged or truncated compressed data. what() is
// "ZlibException", or zlib's message followed by " (ZlibException)".
class ZlibException : public DebuggableException {
 public:
  ZlibException() = default;
  explicit ZlibException(const char* zlibMessage);
  const char* what() const noexcept override { return text_.c_str(); }
  UStringRef<UTF8> Description() const noexcept override;

 private:
  std::string text_ = "ZlibException";
};

class ZlibFilter : public DataFilter {
 public:
  enum Mode : std::int32_t { Compress = 0, Decompress = 1, GzipCompress = 2, GzipDecompress = 3 };

  // ZlibInitError when zlib cannot set the stream up.
  explicit ZlibFilter(Mode mode);
  ~ZlibFilter() override;
  ZlibFilter(const ZlibFilter&) = delete;
  ZlibFilter& operator=(const ZlibFilter&) = delete;

  // One step without flushing: consumes from input, produces into output.
  // ZlibException for anything but progress or the stream's end.
  void Filter(ByteCursor& input, ByteCursor& output) override;
  // True once the stream has ended.
  bool CanEnd() override { return last_ == 1; }
  // One step with the finish flag and no input; ZlibException when an
  // inflated stream is incomplete.
  void Finish(ByteCursor& output) override;

  Mode GetMode() const { return mode_; }

 private:
  struct Stream;
  void Step(ByteCursor* input, ByteCursor& output, bool finish);

  std::int32_t last_ = 0;
  std::unique_ptr<Stream> stream_;
  Mode mode_;
};

class ZlibCompressor : public ZlibFilter {
 public:
  ZlibCompressor() : ZlibFilter(Compress) {}
};
class ZlibDecompressor : public ZlibFilter {
 public:
  ZlibDecompressor() : ZlibFilter(Decompress) {}
};
class ZlibGzipCompressor : public ZlibFilter {
 public:
  ZlibGzipCompressor() : ZlibFilter(GzipCompress) {}
};
class ZlibGzipDecompressor : public ZlibFilter {
 public:
  ZlibGzipDecompressor() : ZlibFilter(GzipDecompress) {}
};

// Pushes a stream through a filter into the target: Begin is forwarded, End
// finishes the zlib stream into the target and ends it. Input after the
// stream's end is ignored.
class ZlibDataMaker : public DataReceiver {
 public:
  explicit ZlibDataMaker(ZlibFilter::Mode mode) : filter_(mode) {}
  ZlibDataMaker& SetReceiver(DataReceiver& target) {
    target_ = &target;
    return *this;
  }

  void Begin() override { target_->Begin(); }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  ZlibFilter filter_;
  DataReceiver* target_ = nullptr;
};

class ZlibCompressingDataMaker : public ZlibDataMaker {
 public:
  ZlibCompressingDataMaker() : ZlibDataMaker(ZlibFilter::Compress) {}
};
class ZlibDecompressingDataMaker : public ZlibDataMaker {
 public:
  ZlibDecompressingDataMaker() : ZlibDataMaker(ZlibFilter::Decompress) {}
};

// Whole ranges: the zlib-format (RFC 1950) or gzip-format (RFC 1952) deflate
// of the bytes, and the inflate of such a stream (ZlibException when it is
// damaged or incomplete).
std::string ZlibCompressText(ByteRange bytes);
std::string ZlibDecompressText(ByteRange bytes);
// The inflate of a stream from outside: ZlibOutputTooLarge as soon as the
// content grows past `limit` bytes, before the excess is kept.
VLT_DECLARE_EXCEPTION(ZlibOutputTooLarge, DebuggableException);
std::string ZlibDecompressText(ByteRange bytes, std::uint64_t limit);
std::string ZlibGzipCompressText(ByteRange bytes);
std::string ZlibGzipDecompressText(ByteRange bytes);

// The little-endian 32-bit value at the start of the range; ConstDataTooSmall
// for fewer than 4 bytes.
std::uint32_t ReadLittleEndian32(ByteRange bytes);
