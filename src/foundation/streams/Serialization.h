#pragma once
// Binary serialization of the system's own records.
//
// Values are written to any DataWriter and read back from any DataReader in
// the same order; there are no tags, versions or alignment. Integers are
// little-endian; byte strings and texts are a 4-byte length followed by that
// many bytes. A record is the concatenation of its fields in the order its
// own code writes them.
//
//   SerializeUInt32(writer, 1);            // 01 00 00 00
//   SerializeStdString(writer, "abc");     // 03 00 00 00 'a' 'b' 'c'
//   ...
//   std::uint32_t n; DeserializeUInt32(reader, n);
//
// Readers fill a fixed-size target only when all its bytes arrived
// (NoMoreData otherwise). A length read from the stream never makes the
// reader allocate ahead of the data: long values are read in pieces and
// storage grows only as bytes actually arrive, so a peer cannot make the
// relay reserve gigabytes by announcing them.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/streams/ByteStreams.h"
#include "foundation/text/NamedText.h"
#include "foundation/text/UString.h"

void SerializeBool(DataWriter& writer, bool value);
void SerializeInt8(DataWriter& writer, std::int8_t value);
void SerializeUInt8(DataWriter& writer, std::uint8_t value);
// An enumeration as its low byte.
void SerializeEnum8(DataWriter& writer, std::uint32_t value);
void SerializeInt16(DataWriter& writer, std::int16_t value);
void SerializeUInt16(DataWriter& writer, std::uint16_t value);
// The low three bytes of value.
void SerializeUInt24(DataWriter& writer, std::uint32_t value);
void SerializeInt32(DataWriter& writer, std::int32_t value);
void SerializeUInt32(DataWriter& writer, std::uint32_t value);
void SerializeInt64(DataWriter& writer, std::int64_t value);
void SerializeUInt64(DataWriter& writer, std::uint64_t value);
// The IEEE 754 bit pattern as an unsigned 64-bit integer.
void SerializeDouble(DataWriter& writer, double value);
// The byte count of the value that follows. Values of 4 GiB or more cannot be
// written (RequirementFailure).
void SerializeLength(DataWriter& writer, std::uint64_t length);
// Length, then the bytes (written only when there are any).
void SerializeBytes(DataWriter& writer, ByteRange bytes);
void SerializeStdString(DataWriter& writer, const std::string& value);
void SerializeUString(DataWriter& writer, UStringRef<UTF8> value);
// Two 8-bit codes and a 32-bit value: 1 + 1 + 4 bytes.
void SerializeTriple(DataWriter& writer, std::uint8_t first, std::uint8_t second, std::uint32_t value);

// Any non-zero byte reads as true.
void DeserializeBool(DataReader& reader, bool& value);
void DeserializeInt8(DataReader& reader, std::int8_t& value);
void DeserializeUInt8(DataReader& reader, std::uint8_t& value);
// One unsigned byte widened to 32 bits.
void DeserializeEnum8(DataReader& reader, std::uint32_t& value);
void DeserializeInt16(DataReader& reader, std::int16_t& value);
void DeserializeUInt16(DataReader& reader, std::uint16_t& value);
void DeserializeUInt24(DataReader& reader, std::uint32_t& value);
void DeserializeInt32(DataReader& reader, std::int32_t& value);
void DeserializeUInt32(DataReader& reader, std::uint32_t& value);
void DeserializeInt64(DataReader& reader, std::int64_t& value);
void DeserializeUInt64(DataReader& reader, std::uint64_t& value);
void DeserializeDouble(DataReader& reader, double& value);
// Length-prefixed values. A length of FFFFFFFF throws RequiredValueWouldOverflow
// before anything is allocated; a length beyond the data throws NoMoreData
// (the target's content is then not to be relied on).
void DeserializeUString(DataReader& reader, CopiedUString<UTF8>& value);
// The text keeps its character set's name; only its bytes are replaced.
void DeserializeNamedEncodingText(DataReader& reader, CopiedUString<IANANamedTextEncoding>& value);
void DeserializeStdString(DataReader& reader, std::string& value);
void DeserializeBytes(DataReader& reader, std::vector<std::uint8_t>& value);
void DeserializeTriple(DataReader& reader, std::uint8_t& first, std::uint8_t& second, std::uint32_t& value);
