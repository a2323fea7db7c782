#pragma once
// Reading one DER element (X.690 definite-length encoding: tag, length,
// contents) from a byte stream into a growable buffer.
//
//   std::uint8_t first[256];
//   ByteBuffer element;
//   element.SetFromBuffer(first, first + sizeof first);
//   ReadDerElement(reader, element);     // element.Data(), element.Size()
//
// Tag and length bytes are appended without growing the buffer (DataOverflow
// when it is full). The contents grow the buffer as they arrive, piece by
// piece, so a length announced by the data cannot make the reader reserve
// more memory than the data it really delivers.
#include <cstdint>

#include "crypto/setup/OpenSSLError.h"
#include "foundation/streams/ByteStreams.h"

// Reads one byte, appends it to the buffer and returns it.
std::uint8_t ReadDerByte(DataReader& reader, ByteBuffer& buffer);
// Reads a definite length (short form, or long form of 1 to 4 bytes),
// appending its bytes. The indefinite form (80) and 5 or more length bytes
// throw ASN1Decode_Failed.
std::uint64_t ReadDerLength(DataReader& reader, ByteBuffer& buffer);
// The same without keeping the bytes.
std::uint64_t ReadDerLengthOnly(DataReader& reader);
// Reads a whole element (tag, length and contents) into the buffer.
void ReadDerElement(DataReader& reader, ByteBuffer& buffer);
