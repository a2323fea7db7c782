// DER elements as they arrive in signatures and certificate lists: read from
// a stream delivered in pieces into a small first buffer. Either the element
// is read whole (tag, length and exactly that many contents) or a failure of
// the reader's own kinds is thrown; memory grows only with delivered bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/x509/DerReaders.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

// Hands out the input in pieces of varying size.
class PieceReader : public DataReader {
 public:
  PieceReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool AtEnd() override { return at_ >= size_; }
  void Read(ByteCursor& cursor) override {
    if (AtEnd()) throw NoMoreData();
    std::size_t n = 1 + (at_ * 7 + size_) % 61;
    if (n > size_ - at_) n = size_ - at_;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PieceReader reader(data, size);
  std::uint8_t first[16];
  ByteBuffer element;
  element.SetFromBuffer(first, first + sizeof first);
  try {
    ReadDerElement(reader, element);
  } catch (const NoMoreData&) {
    return 0;
  } catch (const DataOverflow&) {
    return 0;
  } catch (const ASN1Decode_Failed&) {
    return 0;
  }
  if (element.Size() != reader.Consumed()) FuzzFailure("element size differs from the bytes read");
  if (element.Size() > size) FuzzFailure("element larger than the input");
  if (std::string(reinterpret_cast<const char*>(element.Data()), element.Size()) !=
      std::string(reinterpret_cast<const char*>(data), element.Size())) {
    FuzzFailure("element bytes differ from the input");
  }
  return 0;
}
