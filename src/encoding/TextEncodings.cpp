#include "encoding/TextEncodings.h"

#include <clocale>

#include "encoding/ICUConverter.h"

namespace {

struct ProcessEncodings {
  std::string qdtName = "US-ASCII";
  IANANamedTextEncoding qdt{"US-ASCII"};
  std::string localName = "US-ASCII";
  IANANamedTextEncoding local{"US-ASCII"};
  const std::string utf8Name = "UTF-8";
  const IANANamedTextEncoding utf8{"UTF-8"};
};

ProcessEncodings& Encodings() {
  static ProcessEncodings* encodings = new ProcessEncodings;  // read by static destructors too
  return *encodings;
}

// The canonical name of the set, or the library's default when it cannot be opened.
std::string CanonicalOrDefault(const std::string& name) {
  try {
    ICUConverter converter(name, InvalidCharacterAction::Stop, true);
    return converter.CanonicalName();
  } catch (...) {
    return DefaultConverterName();
  }
}

}  // namespace

const std::string& GetQdtEncodingName() { return Encodings().qdtName; }
const IANANamedTextEncoding& GetQdtEncoding() { return Encodings().qdt; }
const std::string& GetLocalEncodingName() { return Encodings().localName; }
const IANANamedTextEncoding& GetLocalEncoding() { return Encodings().local; }
const std::string& GetUTF8EncodingName() { return Encodings().utf8Name; }
const IANANamedTextEncoding& GetUTF8Encoding() { return Encodings().utf8; }

void InitializeTextEncodings(const std::string& deploymentEncodingName, bool forceUTF8Locale) {
  ProcessEncodings& e = Encodings();
  const std::string qdt = CanonicalOrDefault(deploymentEncodingName);
  IANANamedTextEncoding qdtEncoding(MakeRef(qdt));
  std::string local = CanonicalOrDefault(std::string());
  if (forceUTF8Locale && std::setlocale(LC_ALL, "en_US.UTF-8") != nullptr) local = "utf-8";
  IANANamedTextEncoding localEncoding(MakeRef(local));
  e.qdtName = qdt;
  e.qdt = qdtEncoding;
  e.localName = local;
  e.local = localEncoding;
}
