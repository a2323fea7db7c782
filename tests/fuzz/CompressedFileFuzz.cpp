// "##SC001" content as it arrives from parents and peers: read through the
// reader with a limit, and through the remover in pieces; both must agree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "settings/ConstDataReader.h"
#include "sites/archives/CompressedFiles.h"

// Decodes the same bytes twice, pulled through CompressedFileReader and pushed through
// CompressionRemover, and compares the collected outputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string read;
  bool readFailed = false;
  try {
    ConstDataReader source(data, data + size);
    CompressedFileReader reader(source);
    // Only the reader gets this limit of 1048576 bytes, so it may fail on input that the remover
    // expands in full.
    reader.SetUntrustedByteLimit(1 << 20);
    std::uint8_t buffer[4096];
    while (reader.HasData()) {
      // A new cursor each round starts at the front of the buffer again, which makes current -
      // buffer the count of this read alone.
      ByteCursor cursor(buffer, buffer + sizeof buffer);
      reader.Read(cursor);
      read.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(cursor.current - buffer));
    }
  } catch (const DebuggableException&) {
    readFailed = true;
  }

  std::string removed;
  StringReceiver sink(&removed);
  CompressionRemover remover(sink);
  bool removeFailed = false;
  try {
    remover.Begin();
    FeedInPieces(data, size, [&](const std::uint8_t* b, const std::uint8_t* e) { remover.ReceiveRange(b, e); });
    remover.End();
  } catch (const DebuggableException&) {
    removeFailed = true;
  }
  // Partial output from a side that threw proves nothing, so the texts are compared only when both
  // finished.
  if (!readFailed && !removeFailed && read != removed) FuzzFailure("reader and remover disagree");
  return 0;
}
