// An index file the indexer program wrote: the first byte chooses the hash
// index or the URL index, the rest is the file's text. A bad record may only
// end the read with an exception; a hash index is then left untouched, and
// every digest read is at most 64 bytes.
#include <cstddef>
#include <cstdint>

#include "formats/xml/XercesSAX.h"
#include "fuzz/support/FuzzSupport.h"
#include "gather/plugins/LocalFileIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static XercesInitializer xml;
  if (size == 0) return 0;
  const ByteRange text(data + 1, data + size);
  if (data[0] & 1) {
    LocalHashIndex index;
    index.emplace(std::string(3, 'k'), FileLocation(MakeRef("/kept")));
    try {
      ReadLocalHashIndexText(text, index);
      for (const auto& [digest, file] : index) {
        if (digest.size() > 64) FuzzFailure("a digest longer than 64 bytes");
      }
    } catch (...) {
      if (index.size() != 1 || index.count(std::string(3, 'k')) != 1) FuzzFailure("a refused hash index changed");
    }
  } else {
    LocalURLIndex index;
    try {
      ReadLocalURLIndexText(text, index);
    } catch (...) {
    }
    for (const auto& [url, file] : index) {
      for (const char c : url) {
        if (static_cast<unsigned char>(c) > 127) FuzzFailure("a URL key with a byte above 127");
      }
    }
  }
  return 0;
}
