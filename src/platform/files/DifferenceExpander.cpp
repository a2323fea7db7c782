#include "platform/files/DifferenceExpander.h"

#include "platform/files/FileErrors.h"

void DifferenceExpander::Skip(std::uint32_t count) { oldData_->Core().position += count; }

void DifferenceExpander::Copy(std::uint32_t count) {
  std::uint8_t piece[CopyPiece];
  while (count > 0) {
    const std::uint32_t n = count < CopyPiece ? count : CopyPiece;
    try {
      oldData_->ReadExactly(piece, piece + n);
    } catch (const EndOfFileError&) {
      // The difference asks for more of the old file than there is.
      throw NoMoreData();
    }
    output_->ReceiveRange(piece, piece + n);
    count -= n;
  }
}
