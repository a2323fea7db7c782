// Header blocks and status lines of a parent's answer. The fields delivered
// to a receiver and the map built from the same block must agree, every
// delivered range must lie inside the input, and failures are only the
// parser's own codes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "foundation/errors/Exceptions.h"
#include "foundation/numbers/Numerals.h"
#include "fuzz/support/FuzzSupport.h"
#include "http/server/HTTPResponseWriter.h"
#include "http/server/HeaderBlockParsing.h"

namespace {

class Fields : public HTTPResponseReceiver {
 public:
  Fields(const std::uint8_t* begin, const std::uint8_t* end) : begin_(begin), end_(end) {}
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override {
    for (UStringRef<UTF8> part : {name, value}) {
      if (part.Length() && (part.Begin() < begin_ || part.End() > end_)) FuzzFailure("field outside the block");
    }
    if (name.IsEmpty()) FuzzFailure("field without a name");
    count++;
  }
  std::size_t count = 0;

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* end_;
};

int Code(const boost::system::system_error& e) {
  if (&e.code().category() != &HttpRequestParseCategory()) FuzzFailure("failure in a foreign category");
  const int code = e.code().value();
  if (code != 1 && code != 3) FuzzFailure("failure code the parser never raises");
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fields fields(data, data + size);
  int receiverCode = 0;
  try {
    ParseHeaderBlockInto(fields, data, data + size);
  } catch (const boost::system::system_error& e) {
    receiverCode = Code(e);
  }
  int mapCode = 0;
  try {
    const HTTPHeaderMap map = ParseHeaderBlockToMap(data, data + size);
    std::size_t values = 0;
    for (const auto& entry : map) values += entry.second.size();
    if (values != fields.count) FuzzFailure("map and receiver disagree on the fields");
  } catch (const boost::system::system_error& e) {
    mapCode = Code(e);
  }
  if (receiverCode != mapCode) FuzzFailure("map and receiver disagree on the failure");

  // The first line as a status line.
  std::size_t lineEnd = 0;
  while (lineEnd < size && data[lineEnd] != '\n') ++lineEnd;
  const UStringRef<UTF8> line(data, data + lineEnd);
  try {
    (void)StatusLineCode(line);
  } catch (const NoHTTPStatusCode&) {
  } catch (const NotANumeral&) {
  } catch (const NumeralTooLarge&) {
  }
  const UStringRef<UTF8> reason = StatusLineReason(line);
  if (reason.Length() && (reason.Begin() < line.Begin() || reason.End() > line.End())) {
    FuzzFailure("reason outside the line");
  }
  return 0;
}
