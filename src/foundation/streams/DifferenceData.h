#pragma once
// Difference data: a new file given as commands against an old one.
//
// The stream is a sequence of commands, nothing before or after them. A
// command byte's high four bits name the operation, its low four bits how
// many count bytes follow (1 to 4, little-endian):
//   10 insert: the next <count> bytes of the stream go to the new file;
//   20 skip:   <count> bytes of the old file are passed over;
//   40 copy:   the next <count> bytes of the old file go to the new file.
// The old file is consumed strictly forward.
//
//   11 03 'a' 'b' 'c'   inserts "abc"
//   21 0A               skips 10 old bytes
//   42 00 01            copies 256 old bytes
//
// DifferenceMaker parses the stream as it arrives (any block boundaries) and
// calls a DifferenceReceiver; DifferenceExpander (platform/files/DifferenceExpander.h)
// is the receiver that rebuilds the new file from the old one.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"

// A bad count width, an unknown operation, or a stream that ends inside a command.
VLT_DECLARE_EXCEPTION(IllFormedDifferenceData, DebuggableException);

class DifferenceReceiver {
 public:
  virtual ~DifferenceReceiver() = default;
  virtual void Begin() {}
  // Literal bytes; [begin, end) is valid only during the call.
  virtual void Insert(const std::uint8_t* begin, const std::uint8_t* end) = 0;
  virtual void Skip(std::uint32_t count) = 0;
  virtual void Copy(std::uint32_t count) = 0;
  virtual void End() {}
};

class DifferenceMaker : public DataReceiver {
 public:
  explicit DifferenceMaker(DifferenceReceiver& target) : target_(&target) {}

  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  // IllFormedDifferenceData when the stream ended inside a command.
  void End() override;

 private:
  void Execute();

  DifferenceReceiver* target_;
  std::uint8_t operation_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t countBytesExpected_ = 0;
  std::uint32_t shift_ = 0;
  std::uint32_t literalsExpected_ = 0;
};
