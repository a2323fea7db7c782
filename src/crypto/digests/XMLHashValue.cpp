#include "crypto/digests/XMLHashValue.h"

#include <cstdint>

#include "foundation/streams/Codecs.h"

void ReadXMLHashValue(const XMLTreeElement& element, OpenSSLHashValue& out) {
  std::uint8_t bytes[OpenSSLHashValue::MaxLength];
  ByteCursor decoded(bytes, bytes + sizeof bytes);
  // Digits past the buffer's 128 are not looked at.
  const UStringRef<UTF8> text = element.Text();
  const std::uint64_t digits = text.Length() < 2 * sizeof bytes ? text.Length() : 2 * sizeof bytes;
  HexDecoder decoder;
  ApplyDataFilter(decoder, text.Begin(), text.Begin() + digits, decoded);

  const UStringRef<UTF8> name =
      element.HasAttribute("hashAlgorithm") ? element.GetAttribute("hashAlgorithm") : MakeRef("?");
  OpenSSLHashValue value;
  value.Assign(ByteRange(bytes, decoded.current), name);
  out = value;
}

void WriteXMLHashValue(XMLTextWriter& writer, const OpenSSLHashValue& hash) {
  if (hash.Length() != 0 && hash.HasAlgorithm()) writer.AddAttribute("hashAlgorithm", hash.AlgorithmName().Ref());
  writer.WriteText(hash.ToHexString().Ref());
}
