#pragma once
// Percent-encoding of texts that travel in URLs, configuration-file section
// names and stored settings.
//
// URLEncoder is a DataFilter: every byte outside a kept class is written as
// '%' and two lower-case hexadecimal digits. URLEncodeToUString and
// URLDecodeToUString turn the encoder and the URLDecoder of Codecs.h into
// functions from a text to a new owned text.
//
//   URLEncodeToUString(MakeRef("a b"), URLUnreservedCharacters())   // "a%20b"
//   URLDecodeToUString(MakeRef("%41%2"))                            // "A%2"
//
// The URL component classes (URLUnreservedCharacters and the others) are in
// formats/URLEncoding.h.
#include <cstdint>

#include "foundation/ByteStreams.h"
#include "foundation/CharacterClass.h"
#include "foundation/UString.h"
#include "foundation/UStringRef.h"

// Escapes every byte outside the kept class. A full output only pauses the
// encoder: an escape cut by the end of the output is finished by the next
// Filter or Finish call, and CanEnd is false while digits are owed. It never
// throws DataOverflow.
//
// Caveat: the class is borrowed and must outlive the encoder.
class URLEncoder : public DataFilter {
 public:
  explicit URLEncoder(const Ascii::CharacterClass& kept) : kept_(kept) {}

  void Filter(ByteCursor& input, ByteCursor& output) override;
  bool CanEnd() override { return pending_digits_ == 0; }
  void Finish(ByteCursor& output) override;

 private:
  void WritePending(ByteCursor& output);

  const Ascii::CharacterClass& kept_;
  std::uint8_t current_ = 0;
  std::uint8_t pending_digits_ = 0;  // 2 after the '%', 1 after the first digit
};

// The text's length plus two for every byte outside the class.
std::uint64_t URLEncodedLength(UStringRef<UTF8> text, const Ascii::CharacterClass& kept);

// The text with every byte outside the class escaped; sized exactly, so the
// encoder runs once. An empty text gives an empty text.
[[nodiscard]] CopiedUString<UTF8> URLEncodeToUString(UStringRef<UTF8> text, const Ascii::CharacterClass& kept);

// The text with its complete escapes decoded (either case); an incomplete
// escape stays as written and '+' stays '+'. Never fails; the result need not
// be valid UTF-8.
[[nodiscard]] CopiedUString<UTF8> URLDecodeToUString(UStringRef<UTF8> text);
