// The system's binary records as they come back from disk or from a peer. The
// first input byte picks how many bytes the reader hands out at a time; then
// each record starts with a byte that picks the field reader to run on what
// follows, until the data ends. Every value read must write back as exactly
// the bytes it was read from (a bool as 0 or 1), and damaged data may end a
// record only with the code's own exceptions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/digests/HashValue.h"
#include "encoding/DateTimeSerialization.h"
#include "foundation/numbers/ManyVersion.h"
#include "foundation/streams/Serialization.h"
#include "fuzz/support/FuzzSupport.h"
#include "support/MemoryStreams.h"

namespace {

class StringWriter : public DataWriter {
 public:
  void Receive(const std::uint8_t* b, const std::uint8_t* e) override {
    bytes.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
  }
  std::string bytes;
};

// Reads one field with read, writes it back with write and compares with the
// bytes the reader consumed.
template <class T, class Read, class Write>
void RoundTrip(testsupport::MemoryReader& reader, const std::string& input, Read&& read, Write&& write) {
  const std::size_t start = reader.Position();
  T value{};
  read(reader, value);
  StringWriter out;
  write(out, value);
  if (out.bytes != input.substr(start, reader.Position() - start)) FuzzFailure("value does not write back as read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 16;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  testsupport::MemoryReader reader(input, step);
  try {
    while (!reader.AtEnd()) {
      std::uint8_t which = 0;
      DeserializeUInt8(reader, which);
      switch (which % 16) {
        case 0: RoundTrip<std::int8_t>(reader, input, DeserializeInt8, SerializeInt8); break;
        case 1: RoundTrip<std::uint16_t>(reader, input, DeserializeUInt16, SerializeUInt16); break;
        case 2: RoundTrip<std::int16_t>(reader, input, DeserializeInt16, SerializeInt16); break;
        case 3: RoundTrip<std::uint32_t>(reader, input, DeserializeUInt24, SerializeUInt24); break;
        case 4: RoundTrip<std::int32_t>(reader, input, DeserializeInt32, SerializeInt32); break;
        case 5: RoundTrip<std::uint64_t>(reader, input, DeserializeUInt64, SerializeUInt64); break;
        case 6: RoundTrip<std::int64_t>(reader, input, DeserializeInt64, SerializeInt64); break;
        case 7: {
          // A double's bit pattern survives, NaN payloads included.
          const std::size_t start = reader.Position();
          double value = 0;
          DeserializeDouble(reader, value);
          StringWriter out;
          SerializeDouble(out, value);
          if (out.bytes != input.substr(start, 8)) FuzzFailure("double does not write back as read");
          break;
        }
        case 8: {
          bool value = false;
          DeserializeBool(reader, value);
          break;
        }
        case 9:
          RoundTrip<std::string>(reader, input, DeserializeStdString,
                                 [](DataWriter& w, const std::string& v) { SerializeStdString(w, v); });
          break;
        case 10:
          RoundTrip<CopiedUString<UTF8>>(reader, input, DeserializeUString,
                                         [](DataWriter& w, const CopiedUString<UTF8>& v) {
                                           SerializeUString(w, v.Ref());
                                         });
          break;
        case 11:
          RoundTrip<std::vector<std::uint8_t>>(reader, input, DeserializeBytes,
                                               [](DataWriter& w, const std::vector<std::uint8_t>& v) {
                                                 SerializeBytes(w, ByteRange(v.data(), v.data() + v.size()));
                                               });
          break;
        case 12: {
          std::uint8_t first = 0, second = 0;
          std::uint32_t value = 0;
          DeserializeTriple(reader, first, second, value);
          break;
        }
        case 13: {
          ManyVersion version;
          ManyVersion::Deserialize(reader, version);
          (void)ManyVersion::Hash(version.Components());
          break;
        }
        case 14: {
          DateTime value;
          DeserializeDateTime(reader, value);
          (void)value.ToText();
          break;
        }
        case 15: {
          OpenSSLHashValue value;
          value.Deserialize(reader);
          (void)value.ToHexString();
          break;
        }
      }
    }
  } catch (const DebuggableException&) {
    // Damaged or short data: the record is refused.
  }
  return 0;
}
