// The parent's answer to an upload chunk ("x-vlt-upload-result"): any text
// is either refused with a reason or read into three numbers, never both.
#include <cstddef>
#include <cstdint>
#include <string>

#include "forwarding/uploads/UploadManager.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  UploadResult result;
  const std::string problem = ParseUploadResult(value, result);
  if (problem.empty() && value.find(',') == std::string::npos) FuzzFailure("accepted without commas");
  if (!problem.empty() && value.size() >= 8 && problem == "no success" &&
      (value.compare(0, 8, "Success=") == 0 || value.compare(0, 8, "success=") == 0))
    FuzzFailure("success prefix not recognised");
  return 0;
}
