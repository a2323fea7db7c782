// The query of an upload request to the file-upload plug-in, as any sender
// may write it. Whatever it says, an accepted upload names its part file by
// hexadecimal digits only, covers a chunk that ends within the declared
// size, and a console name accepted stays one file name inside its folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "forwarding/uploads/UploadRequest.h"
#include "fuzz/support/FuzzSupport.h"
#include "platform/locations/FileLocation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UStringRef<UTF8> query(data, data + size);
  UploadRequestValues values;
  try {
    values = ParseUploadQuery(query);
  } catch (const DebuggableException&) {
    return 0;  // refused: numbers, digits or range grammar
  }
  if (values.start >= values.endExclusive) FuzzFailure("empty or reversed chunk accepted");
  try {
    CheckUploadParameters(values);
    if (values.endExclusive > values.total) FuzzFailure("chunk past the declared size accepted");
    const std::string hex = values.declaredDigest.ToNarrowHexString();
    if (hex.empty() || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
      FuzzFailure("part file name is not hexadecimal");
    const FileLocation temp(MakeRef("/buffer/Temp"));
    const FileLocation part = FileLocation::SafeChild(temp, MakeRef("_" + hex));
    if (!temp.StrictlyContains(part)) FuzzFailure("part file outside its folder");
  } catch (const PostFileException&) {
  }
  if (!values.name.IsEmpty()) {
    try {
      CheckConsoleUploadName(values.name.Ref());
      const FileLocation folder(MakeRef("/www/Uploads/ab"));
      const FileLocation file = FileLocation::SafeChild(folder, values.name.Ref());
      if (!folder.StrictlyContains(file) || !(file.Parent().CompareWith(folder) == 0))
        FuzzFailure("console file outside its folder");
    } catch (const PostFileException&) {
    }
  }
  return 0;
}
