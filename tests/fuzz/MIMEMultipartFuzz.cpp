// A MIME message as it arrives from a client or a server: header fields read by
// MessageMaker, the body cut into parts by MultipartMaker and each part's own
// header fields read again, as for a multipart upload. The input's first line
// is the boundary, the rest the message. The message is fed whole and in
// small pieces; both must give the same events with the same offsets.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/streams/LineFraming.h"
#include "formats/mime/MIMEHeaders.h"
#include "formats/mime/Multipart.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

void Append(std::string& log, const std::uint8_t* b, const std::uint8_t* e) {
  log.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
}

// Line events as text; pieces of one line are joined.
class LineLog : public LineReceiver {
 public:
  explicit LineLog(std::string& log) : log_(log) {}
  void Begin(std::uint64_t o) override { log_ += "B" + std::to_string(o) + ";"; }
  void LineText(const std::uint8_t* b, const std::uint8_t* e) override { Append(text_, b, e); }
  void LineEnd(std::uint64_t s, std::uint64_t e) override {
    Flush();
    log_ += "L" + std::to_string(s) + "," + std::to_string(e) + ";";
  }
  void End(std::uint64_t o) override {
    Flush();
    log_ += "Z" + std::to_string(o) + ";";
  }

 private:
  void Flush() {
    log_ += "T" + std::to_string(text_.size()) + ":" + text_;
    text_.clear();
  }
  std::string& log_;
  std::string text_;
};

// Header fields as text; the body goes to the given line receiver.
class FieldLog : public MessageReceiver, private DataReceiver {
 public:
  FieldLog(std::string& log, LineReceiver& body) : log_(log), body_(body) {}
  void Begin(std::uint64_t o) override { log_ += "M" + std::to_string(o) + ";"; }
  DataReceiver& Header(std::uint64_t o, const std::uint8_t* b, const std::uint8_t* e) override {
    log_ += "H" + std::to_string(o) + "<";
    Append(log_, b, e);
    log_ += ">=";
    return *this;
  }
  void HeaderEnd(std::uint64_t o) override { log_ += "/" + std::to_string(o) + ";"; }
  LineReceiver& Body(std::uint64_t o) override {
    log_ += "Y" + std::to_string(o) + ";";
    return body_;
  }
  void End(std::uint64_t o) override { log_ += "N" + std::to_string(o) + ";"; }

 private:
  void Begin() override { log_ += '['; }
  void ReceiveRange(const std::uint8_t* b, const std::uint8_t* e) override { Append(log_, b, e); }
  void End() override { log_ += ']'; }

  std::string& log_;
  LineReceiver& body_;
};

// Each part is a message of its own: its header fields, then its lines.
class PartLog : public MultipartReceiver {
 public:
  explicit PartLog(std::string& log) : log_(log) {}
  void Begin(std::uint64_t o) override { log_ += "MP" + std::to_string(o) + ";"; }
  LineReceiver& Part(std::uint64_t o) override {
    log_ += "P" + std::to_string(o) + ";";
    parts_.push_back(std::make_unique<Part_>(log_));
    return parts_.back()->message;
  }
  void PartEnd(std::uint64_t o) override { log_ += "/P" + std::to_string(o) + ";"; }
  void End(std::uint64_t o) override { log_ += "/MP" + std::to_string(o) + ";"; }

 private:
  struct Part_ {
    explicit Part_(std::string& log) : lines(log), fields(log, lines), message(fields) {}
    LineLog lines;
    FieldLog fields;
    MessageMaker message;
  };
  std::string& log_;
  std::vector<std::unique_ptr<Part_>> parts_;
};

template <class Feed>
std::string Read(ByteRange boundary, Feed&& feed) {
  std::string log;
  PartLog parts(log);
  MultipartMaker multipart;
  FieldLog fields(log, multipart.Load(parts, boundary));
  MessageMaker message(fields);
  LineMaker lines(message);
  lines.Begin();
  feed(lines);
  lines.End();
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FuzzSplit input = SplitFuzzInput(data, size);
  const auto* boundaryBytes = reinterpret_cast<const std::uint8_t*>(input.first.data());
  const ByteRange boundary(boundaryBytes, boundaryBytes + input.first.size());
  const auto* begin = reinterpret_cast<const std::uint8_t*>(input.second.data());
  const auto* end = begin + input.second.size();

  const std::string whole = Read(boundary, [&](LineMaker& lines) { lines.ReceiveRange(begin, end); });
  const std::string pieces = Read(boundary, [&](LineMaker& lines) {
    FeedInPieces(begin, input.second.size(),
                 [&](const std::uint8_t* b, const std::uint8_t* e) { lines.ReceiveRange(b, e); });
  });
  if (whole != pieces) FuzzFailure("split feeding changes the MIME events");

  // The splitter takes the same body with every part to one receiver.
  std::string splitLog;
  LineLog partLines(splitLog);
  MultipartSplitter splitter(partLines, boundary);
  LineMaker lines(splitter);
  lines.Begin();
  lines.ReceiveRange(begin, end);
  lines.End();
  return 0;
}
