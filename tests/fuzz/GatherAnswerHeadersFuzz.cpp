// The head of the parent's answer to a gather request and the locations it
// names: reading any bytes never throws, and a URL rebased on the gather URL
// never throws either.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gather/DirectoryHeaderHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string head(reinterpret_cast<const char*>(data), size);
  DirectoryHeaderHandler handler(MakeRef("1"));
  handler.ReadHeader(MakeRef(head));
  (void)RebaseHeaderURL(handler.localAddress.Ref(), MakeRef("http://127.0.0.1:52311/cgi-bin/x.exe"));
  (void)RebaseHeaderURL(MakeRef(head), MakeRef(head));
  return 0;
}
