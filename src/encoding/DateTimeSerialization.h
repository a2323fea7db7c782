#pragma once
// The binary form of a date-time in the system's own records (the
// little-endian serialization of foundation/streams/Serialization.h): its instant as
// signed 64-bit microseconds since 1970, then its zone offset in seconds as a
// signed 32-bit integer, 12 bytes in one write.
#include "encoding/DateTime.h"
#include "foundation/streams/ByteStreams.h"

void SerializeDateTime(DataWriter& writer, const DateTime& value);
// Rebuilds the calendar date and wall-clock time of the instant in the stored
// zone. A target keeps its old value when the data ends early (NoMoreData).
void DeserializeDateTime(DataReader& reader, DateTime& value);
