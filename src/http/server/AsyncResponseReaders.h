#pragma once
// The producers of a response written without blocking: the server's write
// job pulls bytes from an AsyncDataReader whenever the client's socket can
// take more, and an AsyncDataWriter (the socket) consumes what it can.
//
//   AsyncHTTPResponseReader reader(std::move(record), prefixLines);   // whole answer in memory
//   AsyncHTTPFileReader file(std::move(openPath), 0, LastByte, modified, headers, prefixLines);
//   while (!file.AtEnd()) file.Read(writer, allowedBytes);             // per writable event
//
// A file goes out as a head (built once into a 4,096-byte buffer) followed by
// the file's bytes. Writers that can move file bytes inside the kernel
// (sendfile on a plain connection) get them that way; other writers get them
// through the buffer. Either way no file is ever held in memory whole.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoding/DateTime.h"
#include "foundation/streams/ByteStreams.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/HTTPResponse.h"
#include "platform/files/FileReaders.h"

// Appends one "name: value" line (CR LF ended) per value of the map, in the
// map's order.
void AppendHTTPHeaderLines(std::string& out, const HTTPHeaderMap& headers);

class AsyncDataWriter {
 public:
  virtual ~AsyncDataWriter() = default;
  // Consumes what it can from the front of the range and advances it. `more`
  // says more bytes follow at once (the writer may hold them back briefly to
  // send them together).
  virtual void Write(ByteRange& range, bool more) = 0;
  // Sends up to `count` bytes of the open file `fd` from `offset` without
  // passing them through user memory; advances the offset and returns the
  // number sent. Returns -1 when this writer cannot (the caller then reads).
  virtual std::int64_t WriteFile(int /*fd*/, std::uint64_t& /*offset*/, std::uint64_t /*count*/) { return -1; }
};

class AsyncDataReader {
 public:
  virtual ~AsyncDataReader() = default;
  virtual bool AtEnd() = 0;
  // Offers the writer at most `wanted` bytes; returns what it consumed.
  virtual std::uint64_t Read(AsyncDataWriter& writer, std::uint64_t wanted) = 0;
};

class AsyncHTTPResponseReader : public AsyncDataReader {
 public:
  // The status line, the ready-made head lines, one line per header value,
  // Content-Length from the body unless the record has one, the empty line,
  // the body.
  AsyncHTTPResponseReader(const HTTPResponse& response, UStringRef<UTF8> prefixLines);
  // An answer whose text was made before: the status line, the ready-made
  // head lines, then the rest (header lines, the empty line, the body).
  AsyncHTTPResponseReader(UStringRef<UTF8> statusLine, UStringRef<UTF8> prefixLines, UStringRef<UTF8> rest);

  bool AtEnd() override { return position_ >= text_.size(); }
  std::uint64_t Read(AsyncDataWriter& writer, std::uint64_t wanted) override;

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::size_t position_ = 0;
};

class AsyncHTTPFileReader : public AsyncDataReader {
 public:
  // The head is cut to this many bytes.
  static constexpr std::size_t HeadBufferSize = 4096;
  // A body up to this size is read with the head and leaves in the same
  // write (one TLS record with the longest head).
  static constexpr std::size_t SmallBodyLimit = 16384 - HeadBufferSize;
  // File bytes pass through the buffer only on writers without sendfile
  // (TLS). It holds at most two TLS records of 16 KiB: as much as a socket
  // that is taking data at all takes soon, while a client that stalls cannot
  // make every connection hold the whole pass's allowance.
  static constexpr std::size_t StreamBufferLimit = 2 * 16384;

  // `first`..`last` are inclusive byte positions (first <= last); a range
  // reaching past the end is cut to it, one starting past the end gives the
  // last byte. 206 with Content-Range for a part, else 200. `size` is the
  // file's size when the caller has just asked the open descriptor for its
  // status; without it the reader asks.
  AsyncHTTPFileReader(std::unique_ptr<UnixPlatform::FileReadingPath> path, std::uint64_t first, std::uint64_t last,
                      TimePoint modified, const HTTPHeaderMap& headers, UStringRef<UTF8> prefixLines,
                      std::optional<std::uint64_t> size = std::nullopt);
  // The same with the headers' lines already made (AppendHTTPHeaderLines):
  // a server that answers many files with the same headers makes them once.
  AsyncHTTPFileReader(std::unique_ptr<UnixPlatform::FileReadingPath> path, std::uint64_t first, std::uint64_t last,
                      TimePoint modified, UStringRef<UTF8> headerLines, UStringRef<UTF8> prefixLines,
                      std::optional<std::uint64_t> size = std::nullopt);

  bool AtEnd() override;
  std::uint64_t Read(AsyncDataWriter& writer, std::uint64_t wanted) override;

  std::uint32_t Status() const { return partial_ ? 206 : 200; }
  std::uint64_t BodyLength() const { return bodyLength_; }
  // The bytes the reader holds in memory now.
  std::size_t BufferSize() const { return bufferSize_; }

 private:
  void Append(UStringRef<UTF8> text);
  // Reads file bytes into the buffer's free room (at most `wanted` in all).
  void Fill(std::uint64_t wanted);
  void Allocate(std::size_t size);

  std::unique_ptr<UnixPlatform::FileReadingPath> path_;
  // Not zero-filled: only bytes below bufferEnd_ are ever read.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t bufferSize_ = 0;
  std::size_t bufferBegin_ = 0;
  std::size_t bufferEnd_ = 0;
  std::uint64_t offset_ = 0;     // the next file byte to send
  std::uint64_t remaining_ = 0;  // file bytes not yet sent or buffered
  std::uint64_t bodyLength_ = 0;
  bool partial_ = false;
};
