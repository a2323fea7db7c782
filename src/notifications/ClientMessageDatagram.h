#pragma once
// The datagram a client receives for one message: a five-byte tag, the
// sequence number and command id (32-bit big-endian), a body by tag and the
// trailer "DONE". Callers hand in a 512-byte buffer, the largest datagram a
// client accepts; parts that do not fit are cut there.
//
//   std::uint8_t buffer[ClientDatagramCapacity];
//   std::uint8_t* position = buffer;
//   if (EncodeClientMessage(position, buffer + sizeof buffer, message, sequence))
//     send(buffer, position - buffer);
//
//   "VLT10" command, arg1                      (21 bytes)
//   "VLT11" command, arg1, arg2                (25 bytes; commands 9, 16, 23)
//   "VLT12" wake-on-LAN: network bytes, prefix, count, 20 MAC slots (command 20)
//   "VLT13" push: two lengths, type, payload   (command 24)
//   "VLTPN" peer-sharing answer: "0" as version text, the bytes (30, 31)
#include <cstddef>
#include <cstdint>

#include "notifications/ClientNotificationMessage.h"

inline constexpr std::size_t ClientDatagramCapacity = 512;

// Writes the datagram at position and advances it. False when a wake-on-LAN
// message has no subnet or payload (logged as critical), or its payload does
// not decode to at most 20 whole six-byte addresses; the caller then drops
// the buffer. A 32-bit field, the prefix byte or a six-byte zero group
// without room raises DataTooSmall.
bool EncodeClientMessage(std::uint8_t*& position, std::uint8_t* end, const ClientMessage& message,
                         std::uint32_t sequence);
