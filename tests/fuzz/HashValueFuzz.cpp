// Stored digest values (cache records, upload state): the serialized forms of
// OpenSSLHashValue and MappedHashes read from any bytes. A read either fails
// with one of the documented exceptions or gives a value whose written form
// reads back, whole, as a value that writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/digests/MappedHashes.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

class BytesReader : public DataReader {
 public:
  BytesReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool AtEnd() override { return at_ >= size_; }
  void Read(ByteCursor& cursor) override {
    if (AtEnd()) throw NoMoreData();
    std::size_t n = size_ - at_;
    if (n > cursor.Remaining()) n = static_cast<std::size_t>(cursor.Remaining());
    for (std::size_t i = 0; i < n; ++i) *cursor.current++ = data_[at_ + i];
    at_ += n;
  }
  std::size_t Consumed() const { return at_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

template <class Value>
void RoundTrip(const std::uint8_t* data, std::size_t size) {
  BytesReader reader(data, size);
  Value value;
  try {
    value.Deserialize(reader);
  } catch (const NoMoreData&) {
    return;
  } catch (const FormatError&) {
    return;
  } catch (const OpenSSLBadHashValueAlgorithm&) {
    return;
  }
  if (reader.Consumed() > size) FuzzFailure("read past the input");
  std::string written;
  StringReceiver sink(&written);
  value.Serialize(sink);
  const auto* w = reinterpret_cast<const std::uint8_t*>(written.data());
  BytesReader again(w, written.size());
  Value second;
  second.Deserialize(again);
  if (again.Consumed() != written.size()) FuzzFailure("written form not read whole");
  std::string rewritten;
  StringReceiver rewrittenSink(&rewritten);
  second.Serialize(rewrittenSink);
  if (rewritten != written) FuzzFailure("value changed on the way back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RoundTrip<OpenSSLHashValue>(data, size);
  RoundTrip<MappedHashes>(data, size);
  return 0;
}
