#include "crypto/x509/DerReaders.h"

namespace {
// Contents are read in pieces of at most this size.
constexpr std::uint64_t Piece = 64 * 1024;
}  // namespace

std::uint8_t ReadDerByte(DataReader& reader, ByteBuffer& buffer) {
  std::uint8_t byte;
  reader.ReadExactly(&byte, &byte + 1);
  buffer.Cursor().Put(byte);
  return byte;
}

std::uint64_t ReadDerLength(DataReader& reader, ByteBuffer& buffer) {
  const std::uint8_t first = ReadDerByte(reader, buffer);
  if (first < 0x80) return first;
  const unsigned count = first & 0x7F;
  if (count == 0 || count > 4) throw ASN1Decode_Failed();
  std::uint64_t length = 0;
  for (unsigned i = 0; i < count; ++i) length = (length << 8) | ReadDerByte(reader, buffer);
  return length;
}

std::uint64_t ReadDerLengthOnly(DataReader& reader) {
  std::uint8_t scratch[5];
  ByteBuffer buffer;
  buffer.SetFromBuffer(scratch, scratch + sizeof scratch);
  return ReadDerLength(reader, buffer);
}

void ReadDerElement(DataReader& reader, ByteBuffer& buffer) {
  const std::uint8_t tag = ReadDerByte(reader, buffer);
  if ((tag & 0x1F) == 0x1F) {
    // High tag number form: more tag bytes until one with the top bit clear.
    while (ReadDerByte(reader, buffer) & 0x80) {
    }
  }
  std::uint64_t remaining = ReadDerLength(reader, buffer);
  while (remaining > 0) {
    const std::uint64_t step = remaining < Piece ? remaining : Piece;
    buffer.Reserve(buffer.Size() + step);
    ByteCursor& cursor = buffer.Cursor();
    reader.ReadExactly(cursor.current, cursor.current + step);
    cursor.current += step;
    remaining -= step;
  }
}
