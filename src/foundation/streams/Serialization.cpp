#include "foundation/streams/Serialization.h"

#include <cstring>
#include <limits>

namespace {

// Long values are read in pieces of this size, so storage grows with the
// bytes that really arrive rather than with the length a peer announced.
constexpr std::uint64_t Piece = 64 * 1024;

template <class T>
void WriteLittleEndian(DataWriter& writer, T value, unsigned size = sizeof(T)) {
  std::uint8_t bytes[sizeof(T)] = {};
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (unsigned i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(v & 0xFF);
    v = static_cast<decltype(v)>(v >> 8);
  }
  writer.Receive(bytes, bytes + size);
}

template <class T>
T ReadLittleEndian(DataReader& reader, unsigned size = sizeof(T)) {
  std::uint8_t bytes[sizeof(T)];
  reader.ReadExactly(bytes, bytes + size);
  std::make_unsigned_t<T> v = 0;
  for (unsigned i = size; i-- > 0;) v = static_cast<decltype(v)>((v << 8) | bytes[i]);
  return static_cast<T>(v);
}

std::uint32_t ReadLength(DataReader& reader) {
  const auto n = ReadLittleEndian<std::uint32_t>(reader);
  if (n == std::numeric_limits<std::uint32_t>::max()) throw RequiredValueWouldOverflow();
  return n;
}

// Reads n bytes at the end of a resizable container, growing it piece by piece.
template <class Container>
void ReadGrowing(DataReader& reader, Container& target, std::uint64_t n) {
  while (n > 0) {
    const std::uint64_t step = n < Piece ? n : Piece;
    const std::size_t old = target.size();
    target.resize(old + step);
    auto* at = reinterpret_cast<std::uint8_t*>(target.data()) + old;
    reader.ReadExactly(at, at + step);
    n -= step;
  }
}

}  // namespace

void SerializeBool(DataWriter& writer, bool value) { SerializeUInt8(writer, value ? 1 : 0); }
void SerializeInt8(DataWriter& writer, std::int8_t value) { WriteLittleEndian(writer, value); }
void SerializeUInt8(DataWriter& writer, std::uint8_t value) { WriteLittleEndian(writer, value); }
void SerializeEnum8(DataWriter& writer, std::uint32_t value) {
  SerializeUInt8(writer, static_cast<std::uint8_t>(value));
}
void SerializeInt16(DataWriter& writer, std::int16_t value) { WriteLittleEndian(writer, value); }
void SerializeUInt16(DataWriter& writer, std::uint16_t value) { WriteLittleEndian(writer, value); }
void SerializeUInt24(DataWriter& writer, std::uint32_t value) { WriteLittleEndian(writer, value, 3); }
void SerializeInt32(DataWriter& writer, std::int32_t value) { WriteLittleEndian(writer, value); }
void SerializeUInt32(DataWriter& writer, std::uint32_t value) { WriteLittleEndian(writer, value); }
void SerializeInt64(DataWriter& writer, std::int64_t value) { WriteLittleEndian(writer, value); }
void SerializeUInt64(DataWriter& writer, std::uint64_t value) { WriteLittleEndian(writer, value); }

void SerializeDouble(DataWriter& writer, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  SerializeUInt64(writer, bits);
}

void SerializeLength(DataWriter& writer, std::uint64_t length) {
  // FFFFFFFF would read back as an overflow, so the largest length is one less.
  VLT_REQUIRE(length < std::numeric_limits<std::uint32_t>::max());
  SerializeUInt32(writer, static_cast<std::uint32_t>(length));
}

void SerializeBytes(DataWriter& writer, ByteRange bytes) {
  SerializeLength(writer, bytes.Length());
  if (!bytes.IsEmpty()) writer.Receive(bytes.begin, bytes.end);
}

void SerializeStdString(DataWriter& writer, const std::string& value) {
  SerializeBytes(writer, ByteRange(value.data(), value.data() + value.size()));
}

void SerializeUString(DataWriter& writer, UStringRef<UTF8> value) {
  SerializeBytes(writer, ByteRange(value.Begin(), value.IsEmpty() ? value.Begin() : value.End()));
}

void SerializeTriple(DataWriter& writer, std::uint8_t first, std::uint8_t second, std::uint32_t value) {
  const std::uint8_t bytes[6] = {first,
                                 second,
                                 static_cast<std::uint8_t>(value),
                                 static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 24)};
  writer.Receive(bytes, bytes + sizeof bytes);
}

void DeserializeBool(DataReader& reader, bool& value) { value = ReadLittleEndian<std::uint8_t>(reader) != 0; }
void DeserializeInt8(DataReader& reader, std::int8_t& value) { value = ReadLittleEndian<std::int8_t>(reader); }
void DeserializeUInt8(DataReader& reader, std::uint8_t& value) { value = ReadLittleEndian<std::uint8_t>(reader); }
void DeserializeEnum8(DataReader& reader, std::uint32_t& value) { value = ReadLittleEndian<std::uint8_t>(reader); }
void DeserializeInt16(DataReader& reader, std::int16_t& value) { value = ReadLittleEndian<std::int16_t>(reader); }
void DeserializeUInt16(DataReader& reader, std::uint16_t& value) { value = ReadLittleEndian<std::uint16_t>(reader); }
void DeserializeUInt24(DataReader& reader, std::uint32_t& value) {
  value = ReadLittleEndian<std::uint32_t>(reader, 3);
}
void DeserializeInt32(DataReader& reader, std::int32_t& value) { value = ReadLittleEndian<std::int32_t>(reader); }
void DeserializeUInt32(DataReader& reader, std::uint32_t& value) { value = ReadLittleEndian<std::uint32_t>(reader); }
void DeserializeInt64(DataReader& reader, std::int64_t& value) { value = ReadLittleEndian<std::int64_t>(reader); }
void DeserializeUInt64(DataReader& reader, std::uint64_t& value) { value = ReadLittleEndian<std::uint64_t>(reader); }

void DeserializeDouble(DataReader& reader, double& value) {
  const auto bits = ReadLittleEndian<std::uint64_t>(reader);
  std::memcpy(&value, &bits, sizeof value);
}

namespace {

// Reads n bytes into an emptied owned text in pieces. Up to 64 bytes stay
// inside the text; a longer one gets a heap block of exactly its length when
// it arrives in one piece.
template <class Text, class MakeRange>
void ReadText(DataReader& reader, Text& value, std::uint64_t n, MakeRange range) {
  std::uint8_t piece[4096];
  while (n > 0) {
    const std::uint64_t step = n < sizeof piece ? n : sizeof piece;
    reader.ReadExactly(piece, piece + step);
    value.AppendText(range(piece, piece + step));
    n -= step;
  }
}

}  // namespace

void DeserializeUString(DataReader& reader, CopiedUString<UTF8>& value) {
  const std::uint32_t n = ReadLength(reader);
  value = CopiedUString<UTF8>();
  ReadText(reader, value, n, [](const std::uint8_t* b, const std::uint8_t* e) { return UStringRef<UTF8>(b, e); });
}

void DeserializeNamedEncodingText(DataReader& reader, CopiedUString<IANANamedTextEncoding>& value) {
  const std::uint32_t n = ReadLength(reader);
  const IANANamedTextEncoding encoding = value.TextEncoding();
  value = CopiedUString<IANANamedTextEncoding>(encoding, nullptr, nullptr);
  ReadText(reader, value, n, [&encoding](const std::uint8_t* b, const std::uint8_t* e) {
    return UStringRef<IANANamedTextEncoding>(encoding, b, e);
  });
}

void DeserializeStdString(DataReader& reader, std::string& value) {
  const std::uint32_t n = ReadLength(reader);
  value.clear();
  ReadGrowing(reader, value, n);
}

void DeserializeBytes(DataReader& reader, std::vector<std::uint8_t>& value) {
  const std::uint32_t n = ReadLength(reader);
  value.clear();
  ReadGrowing(reader, value, n);
}

void DeserializeTriple(DataReader& reader, std::uint8_t& first, std::uint8_t& second, std::uint32_t& value) {
  std::uint8_t bytes[6];
  reader.ReadExactly(bytes, bytes + sizeof bytes);
  first = bytes[0];
  second = bytes[1];
  value = static_cast<std::uint32_t>(bytes[2]) | static_cast<std::uint32_t>(bytes[3]) << 8 |
          static_cast<std::uint32_t>(bytes[4]) << 16 | static_cast<std::uint32_t>(bytes[5]) << 24;
}
