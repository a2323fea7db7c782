#pragma once
// DifferenceExpander: rebuilds a new file from an old one and a difference
// stream (foundation/streams/DifferenceData.h). It is the DifferenceReceiver of a
// DifferenceMaker: inserts go to the output as they arrive, skips move the
// old file's reading position forward, copies read the old file in pieces
// of at most 32 KiB.
//
//   UnixPlatform::FileReadingPath old(oldLocation);
//   FileReader oldReader(old, 0);
//   DifferenceExpander expander(oldReader, newFileSink);
//   DifferenceMaker maker(expander);
//   CopyData(differenceReader, maker);      // newFileSink now holds the new file
//
// A copy that runs past the end of the old file throws NoMoreData.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/DifferenceData.h"
#include "platform/files/FileReaders.h"

class DifferenceExpander : public DifferenceReceiver {
 public:
  static constexpr std::uint32_t CopyPiece = 32768;

  // The old reader starts at offset 0; both are borrowed.
  DifferenceExpander(FileReader& oldData, DataReceiver& output) : oldData_(&oldData), output_(&output) {}

  void Begin() override { output_->Begin(); }
  void Insert(const std::uint8_t* begin, const std::uint8_t* end) override { output_->ReceiveRange(begin, end); }
  void Skip(std::uint32_t count) override;
  void Copy(std::uint32_t count) override;
  void End() override { output_->End(); }

 private:
  FileReader* oldData_;
  DataReceiver* output_;
};
