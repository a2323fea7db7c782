#include "crypto/digests/HashValueJSON.h"

void WriteHashValueJSON(JSONWriter& writer, const OpenSSLHashValue& value) {
  // Both texts first, so a value that cannot be written leaves no half
  // object in the output.
  const CopiedUString<UTF8> algorithm = value.AlgorithmName();
  const CopiedUString<UTF8> digits = value.ToHexString();
  writer.BeginObject();
  writer.WriteKey(MakeRef("algorithm"));
  writer.WriteString(algorithm.Ref());
  writer.WriteKey(MakeRef("value"));
  writer.WriteString(digits.Ref());
  writer.EndObject();
}

void ReadHashValueJSON(const JSONValueRef& value, OpenSSLHashValue& out) {
  CopiedUString<UTF8> algorithm;
  CopiedUString<UTF8> digits;
  value.GetRequiredMember(MakeRef("algorithm"), algorithm);
  value.GetRequiredMember(MakeRef("value"), digits);
  out = HashValueFromHex(digits.Ref(), algorithm.Ref());
}

void ReadJSONValue(const SharingPtr<JSONValue>& value, OpenSSLHashValue& out) {
  ReadHashValueJSON(JSONValueRef(value), out);
}
