// Agent transforms in file metadata: a transform reads or fails with
// InvalidSTDFileTransform; what reads takes 2 or 50 bytes and writes back
// exactly those bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/FuzzSupport.h"
#include "sites/filelists/AgentTransform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteRange cursor(data, data + size);
  AgentTransform transform;
  try {
    transform = AgentTransform::Read(cursor);
  } catch (const InvalidSTDFileTransform&) {
    return 0;
  }
  const std::size_t used = static_cast<std::size_t>(cursor.begin - data);
  if (used != 2 && used != 50) FuzzFailure("a transform is 2 or 50 bytes");
  if (transform.Write() != std::string(reinterpret_cast<const char*>(data), used)) {
    FuzzFailure("the transform does not write back its bytes");
  }
  return 0;
}
