#pragma once
// ChecksumReceiver: the system's one checksum, a CRC-32 over the bytes it
// receives (the CRC-32/BZIP2 parameters: polynomial 04C11DB7, most
// significant bit first, register preset to all ones, complemented at the
// end). It detects damage and tells versions apart; it guards nothing.
//
//   ChecksumReceiver crc;
//   crc.ReceiveAll(data.Begin(), data.End());
//   std::uint32_t sum = crc.Checksum();    // "123456789" gives fc891918
#include <cstdint>

#include "foundation/streams/ByteStreams.h"

class ChecksumReceiver : public DataReceiver {
 public:
  ChecksumReceiver() = default;

  // Starts a new checksum, so one receiver can checksum several streams.
  void Begin() override { register_ = 0xFFFFFFFFu; }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override {}

  // The checksum of the bytes since the last Begin (or construction).
  std::uint32_t Checksum() const { return ~register_; }

 private:
  std::uint32_t register_ = 0xFFFFFFFFu;
};
