/*
 * Turns a date-time into twelve little-endian bytes and back: the instant first, then the zone
 * offset. Shifts fix the byte order whatever the machine's own is.
 */
#include "encoding/DateTimeSerialization.h"

void SerializeDateTime(DataWriter& writer, const DateTime& value) {
  const auto instant = static_cast<std::uint64_t>(value.ToTimePoint());
  const auto zone = static_cast<std::uint32_t>(value.zoneOffset);
  std::uint8_t bytes[12];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(instant >> (8 * i));
  // Offset -18000 becomes 0xFFFFB9B0 as unsigned, stored as B0 B9 FF FF; the reader's loop starts
  // at the highest index to undo this.
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(zone >> (8 * i));
  writer.Receive(bytes, bytes + sizeof bytes);
}

void DeserializeDateTime(DataReader& reader, DateTime& value) {
  std::uint8_t bytes[12];
  reader.ReadExactly(bytes, bytes + sizeof bytes);
  std::uint64_t instant = 0;
  for (int i = 7; i >= 0; --i) instant = (instant << 8) | bytes[i];
  std::uint32_t zone = 0;
  for (int i = 11; i >= 8; --i) zone = (zone << 8) | bytes[i];
  const auto offset = static_cast<std::int32_t>(zone);
  value = DateTime::FromTimePoint(static_cast<TimePoint>(instant), offset,
                                  static_cast<TimeInterval>(offset) * 1000000);
}
