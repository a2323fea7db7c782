#pragma once
// Arrival-time records: when how many bytes of a download arrived.
//
// A downloading client sends the stream back on its connection so that the
// sender's throttle can estimate the path. The stream is one version byte
// (0) followed by 8-byte records, each a byte count and the low 32 bits of a
// microsecond clock reading, both big-endian. ArrivalTimeWriter produces it
// from Arrival calls; ArrivalTimeMaker parses it back (across any block
// boundaries) and rebuilds full 64-bit times by counting wrap-arounds.
//
//   ArrivalTimeWriter writer(socketSink);
//   writer.Begin();
//   writer.Arrival(0, 100, now);   // position must follow on: 0, then 100, ...
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"

// A 4-byte field does not fit the space given.
VLT_DECLARE_EXCEPTION(DataTooSmall, DebuggableException);

class ArrivalTimeReceiver {
 public:
  virtual ~ArrivalTimeReceiver() = default;
  virtual void Begin() {}
  // count bytes arrived at stream position `position` at `time` (microseconds).
  virtual void Arrival(std::uint64_t position, std::uint32_t count, std::uint64_t time) = 0;
  virtual void End() {}
};

class ArrivalTimeWriter : public ArrivalTimeReceiver {
 public:
  explicit ArrivalTimeWriter(DataReceiver& target) : target_(&target) {}

  // Begins the target and writes the version byte.
  void Begin() override;
  // Writes one record; an arrival that does not start where the previous one
  // ended is ignored.
  void Arrival(std::uint64_t position, std::uint32_t count, std::uint64_t time) override;
  void End() override;

 private:
  DataReceiver* target_;
  std::uint64_t position_ = 0;
};

// Never throws for bad data: a stream whose version byte is not 0 is ignored
// whole, and an incomplete last record is dropped.
class ArrivalTimeMaker : public DataReceiver {
 public:
  explicit ArrivalTimeMaker(ArrivalTimeReceiver& target) : target_(&target) {}

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  void Deliver();

  ArrivalTimeReceiver* target_;
  std::uint64_t position_ = 0;
  std::uint32_t lastTime_ = 0;
  std::uint32_t wraps_ = 0;
  std::uint8_t record_[8];
  ByteCursor recordCursor_{record_, record_ + sizeof record_};
  bool versionSeen_ = false;
  std::uint8_t version_ = 0;
};
