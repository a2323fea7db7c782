/*
 * Produces HTTP answers as a byte stream that a writer drains in pieces. One reader holds the
 * complete answer as text; the other builds the head in a buffer and then feeds the file's bytes,
 * through WriteFile where the writer supports it, otherwise through the same buffer. Buffered
 * bytes are offered as a range whose advanced start tells how many were taken, so a partial write
 * continues at the right byte. For files, offset_ and remaining_ describe what is neither sent nor
 * buffered.
 */
#include "http/server/AsyncResponseReaders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "foundation/numbers/Numerals.h"
#include "http/server/HTTPDateText.h"
#include "platform/files/FileErrors.h"
#include "platform/net/HTTPReasonPhrases.h"

namespace {

// The date of a served file in HTTP form. Most answers name a file that was
// named just before, so the last text is kept (per thread: readers are made
// on plug-in threads too) instead of formatted again.
UStringRef<UTF8> LastModifiedText(std::time_t when) {
  thread_local std::time_t keptTime = 0;
  thread_local CopiedUString<UTF8> kept;
  // The empty check is needed for a date of 0, which equals the starting keptTime although no text
  // exists yet.
  if (kept.IsEmpty() || keptTime != when) {
    kept = TimeText(when, true);
    keptTime = when;
  }
  return kept.Ref();
}

std::string HeaderLinesOf(const HTTPHeaderMap& headers) {
  std::string lines;
  AppendHTTPHeaderLines(lines, headers);
  return lines;
}

}  // namespace

void AppendHTTPHeaderLines(std::string& out, const HTTPHeaderMap& headers) {
  for (const auto& [name, values] : headers) {
    for (const auto& value : values) {
      out.append(AsStringView(name.Ref()));
      out.append(": ");
      out.append(AsStringView(value.Ref()));
      out.append("\r\n");
    }
  }
}

AsyncHTTPResponseReader::AsyncHTTPResponseReader(const HTTPResponse& response, UStringRef<UTF8> prefixLines) {
  const std::uint32_t status = static_cast<std::uint32_t>(response.status);
  text_.reserve(256 + response.body.Length());
  text_.append("HTTP/1.1 ");
  text_.append(std::to_string(status));
  text_.push_back(' ');
  text_.append(AsStringView(GetHTTPReasonPhrase(status)));
  text_.append("\r\n");
  text_.append(AsStringView(prefixLines));
  AppendHTTPHeaderLines(text_, response.headers);
  if (!response.headers.Has(MakeRef("Content-Length"))) {
    text_.append("Content-Length: ");
    text_.append(std::to_string(response.body.Length()));
    text_.append("\r\n");
  }
  text_.append("\r\n");
  text_.append(AsStringView(response.body.Ref()));
}

AsyncHTTPResponseReader::AsyncHTTPResponseReader(UStringRef<UTF8> statusLine, UStringRef<UTF8> prefixLines,
                                                 UStringRef<UTF8> rest) {
  text_.reserve(statusLine.Length() + prefixLines.Length() + rest.Length());
  text_.append(AsStringView(statusLine));
  text_.append(AsStringView(prefixLines));
  text_.append(AsStringView(rest));
}

std::uint64_t AsyncHTTPResponseReader::Read(AsyncDataWriter& writer, std::uint64_t wanted) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, text_.size() - position_));
  ByteRange range(text_.data() + position_, text_.data() + position_ + n);
  writer.Write(range, false);
  // The writer advances range.begin over what it took; if it takes 300 of 1,000 offered bytes, the
  // next call starts 300 further on.
  const std::size_t consumed = static_cast<std::size_t>(range.begin - reinterpret_cast<const std::uint8_t*>(text_.data() + position_));
  position_ += consumed;
  return consumed;
}

// Joins the headers into lines and delegates. The joined string is a temporary that lasts until
// the other constructor returns, so that one has to copy the lines rather than keep a reference.
AsyncHTTPFileReader::AsyncHTTPFileReader(std::unique_ptr<UnixPlatform::FileReadingPath> path, std::uint64_t first,
                                         std::uint64_t last, TimePoint modified, const HTTPHeaderMap& headers,
                                         UStringRef<UTF8> prefixLines, std::optional<std::uint64_t> knownSize)
    : AsyncHTTPFileReader(std::move(path), first, last, modified, MakeRef(HeaderLinesOf(headers)), prefixLines,
                          knownSize) {}

AsyncHTTPFileReader::AsyncHTTPFileReader(std::unique_ptr<UnixPlatform::FileReadingPath> path, std::uint64_t first,
                                         std::uint64_t last, TimePoint modified, UStringRef<UTF8> headerLines,
                                         UStringRef<UTF8> prefixLines, std::optional<std::uint64_t> knownSize)
    : path_(std::move(path)) {
  // One fstat instead of seeking to the end and back, and none when the
  // caller has just made it.
  if (!knownSize) {
    struct stat status {};
    if (::fstat(path_->Descriptor(), &status) != 0) FileIOError::FromErrno(path_->Location(), errno);
    knownSize = static_cast<std::uint64_t>(status.st_size);
  }
  const std::uint64_t size = *knownSize;
  std::uint64_t f = 0;
  std::uint64_t l = 0;
  // An empty file skips the range handling: it is a 200 with length 0 whatever range was asked.
  if (size > 0) {
    // With size 100, a request for 90 to 200 gives f 90, l 99 and a 10-byte body as a 206; 0 to 99
    // or beyond is the whole file as a 200.
    f = std::min(first, size - 1);
    l = std::min(last, size - 1);
    partial_ = f > 0 || last < size - 1;
    if (partial_) {
      offset_ = f;
      bodyLength_ = l + 1 - f;
    } else {
      bodyLength_ = size;
    }
  }
  // A 1,000-byte body gets a buffer of 5,096 bytes so Read can put it behind the head; one above
  // 12,288 bytes gets head room only.
  Allocate(HeadBufferSize + (bodyLength_ <= SmallBodyLimit ? static_cast<std::size_t>(bodyLength_) : 0));
  if (size > 0) {
    Append(MakeRef(partial_ ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n"));
    Append(prefixLines);
    if (partial_) {
      const std::string range = "Content-Range: bytes " + std::to_string(f) + "-" + std::to_string(l) + "/" +
                                std::to_string(size) + "\r\n";
      Append(MakeRef(range));
    }
  } else {
    Append(MakeRef("HTTP/1.1 200 OK\r\n"));
    Append(prefixLines);
  }
  remaining_ = bodyLength_;
  // Written straight into the head's room: no text of its own per line.
  char digits[24];
  const auto [digitsEnd, failed] = std::to_chars(digits, digits + sizeof digits, bodyLength_);
  (void)failed;  // 24 places hold any 64-bit count
  Append(MakeRef("Content-Length: "));
  Append(MakeRef(std::string_view(digits, static_cast<std::size_t>(digitsEnd - digits))));
  Append(MakeRef("\r\nLast-Modified: "));
  Append(LastModifiedText(static_cast<std::time_t>(modified / 1000000)));
  Append(MakeRef("\r\n"));
  Append(headerLines);
  Append(MakeRef("\r\n"));
}

// Copies the filled part into a new buffer, whose size must be at least bufferEnd_. The bytes keep
// their positions, so both indexes stay valid.
void AsyncHTTPFileReader::Allocate(std::size_t size) {
  std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[size]);
  if (bufferEnd_ > 0) std::memcpy(bigger.get(), buffer_.get(), bufferEnd_);
  buffer_ = std::move(bigger);
  bufferSize_ = size;
}

void AsyncHTTPFileReader::Append(UStringRef<UTF8> text) {
  // Only the head is appended, and only into its own part of the buffer.
  const std::size_t room = bufferEnd_ < HeadBufferSize ? HeadBufferSize - bufferEnd_ : 0;
  const std::size_t n = std::min<std::size_t>(room, text.Length());
  std::memcpy(buffer_.get() + bufferEnd_, text.Begin(), n);
  bufferEnd_ += n;
}

// Both parts matter: once Fill has read the last file bytes, remaining_ is 0 while they still wait
// in the buffer.
bool AsyncHTTPFileReader::AtEnd() { return bufferBegin_ == bufferEnd_ && remaining_ == 0; }

void AsyncHTTPFileReader::Fill(std::uint64_t wanted) {
  // Unsent bytes slide to the front to free room behind them; the two areas may overlap, hence
  // memmove.
  if (bufferBegin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + bufferBegin_, bufferEnd_ - bufferBegin_);
    bufferEnd_ -= bufferBegin_;
    bufferBegin_ = 0;
  }
  // Grown only when the rest of the body would not fit: a small body was
  // given its room with the head, and a larger buffer would only be copied.
  const std::uint64_t need = std::min(wanted, remaining_);
  if (bufferSize_ - bufferEnd_ < need && bufferSize_ < StreamBufferLimit) {
    // At least doubles, up to the limit: a 4,096-byte buffer with nothing pending grows to 8,192
    // bytes for a need of 5,000 and to 32,768 for 50,000.
    const std::uint64_t grown = std::max<std::uint64_t>(bufferEnd_ + need, bufferSize_ * 2);
    Allocate(static_cast<std::size_t>(std::min<std::uint64_t>(grown, StreamBufferLimit)));
  }
  const std::size_t room = bufferSize_ - bufferEnd_;
  // Asks for all the free room, which can be more than wanted; the surplus stays buffered for the
  // next Read.
  const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(room, remaining_));
  if (ask == 0) return;
  ssize_t n;
  do {
    n = ::pread(path_->Descriptor(), buffer_.get() + bufferEnd_, ask, static_cast<off_t>(offset_));
  } while (n < 0 && errno == EINTR);
  if (n < 0) FileIOError::FromErrno(path_->Location(), errno);
  if (n == 0) {
    // The file shrank under us: what was announced cannot be sent.
    remaining_ = 0;
    FileIOError::FromErrno(path_->Location(), EIO);
  }
  bufferEnd_ += static_cast<std::size_t>(n);
  offset_ += static_cast<std::uint64_t>(n);
  remaining_ -= static_cast<std::uint64_t>(n);
}

// Sends buffered bytes first, then file bytes, with wanted as the limit for both together. With
// 300 head bytes, a large body and wanted at 1,000, the head goes out first and up to 700 file
// bytes can follow in the same call.
std::uint64_t AsyncHTTPFileReader::Read(AsyncDataWriter& writer, std::uint64_t wanted) {
  std::uint64_t consumed = 0;
  if (bufferBegin_ < bufferEnd_) {
    // A small body rides with the head in one send.
    if (bufferEnd_ - bufferBegin_ < wanted && remaining_ > 0 && remaining_ <= bufferSize_ - bufferEnd_) {
      Fill(wanted);
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, bufferEnd_ - bufferBegin_));
    ByteRange range(buffer_.get() + bufferBegin_, buffer_.get() + bufferBegin_ + n);
    writer.Write(range, remaining_ > 0);
    consumed = static_cast<std::uint64_t>(range.begin - (buffer_.get() + bufferBegin_));
    bufferBegin_ += static_cast<std::size_t>(consumed);
    // File bytes may follow only once the buffer is empty, or they would overtake what is still
    // unsent.
    if (bufferBegin_ < bufferEnd_ || consumed == wanted) return consumed;
  }
  if (remaining_ == 0 || consumed == wanted) return consumed;
  const std::uint64_t ask = std::min(wanted - consumed, remaining_);
  const std::int64_t sent = writer.WriteFile(path_->Descriptor(), offset_, ask);
  // A result of 0 means nothing was taken now and ends the call; only a negative one leads to the
  // buffered way. WriteFile advances offset_ itself, so just remaining_ is adjusted here.
  if (sent >= 0) {
    remaining_ -= static_cast<std::uint64_t>(sent);
    return consumed + static_cast<std::uint64_t>(sent);
  }
  Fill(ask);
  // Fill may have read past ask, so the offer is cut to stay within wanted.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ask, bufferEnd_ - bufferBegin_));
  ByteRange range(buffer_.get() + bufferBegin_, buffer_.get() + bufferBegin_ + n);
  writer.Write(range, false);
  const std::uint64_t more = static_cast<std::uint64_t>(range.begin - (buffer_.get() + bufferBegin_));
  bufferBegin_ += static_cast<std::size_t>(more);
  return consumed + more;
}
