#pragma once
// Percent-encoding: the two byte filters that do the work (URLEncoder,
// URLDecoder) and the whole-text functions built on them. Text that travels
// in URLs, configuration section names and stored settings goes through here.
//
//   URLEncodeToUString(MakeRef("a b"), URLUnreservedCharacters());   // "a%20b"
//   URLDecodeToUString(MakeRef("%41%2"));                            // "A%2"
//
// Escapes are written with lower-case hexadecimal digits and read in either
// case. Decoding never fails and never lengthens a text: a '%' that starts no
// complete escape stays as it is, and '+' is never turned into a space. The
// decoded bytes need not be valid UTF-8.
#include <cstdint>

#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/Codecs.h"
#include "foundation/text/CharacterClass.h"
#include "foundation/text/NamedText.h"
#include "foundation/text/UString.h"

// Keeps the bytes of a set and writes every other byte as '%' and two
// hexadecimal digits. A full output only pauses it: the digits still owed
// are written first by the next Filter or by Finish (CanEnd is false until
// then), so it never throws DataOverflow. The set is borrowed.
class URLEncoder : public DataFilter {
 public:
  explicit URLEncoder(const Ascii::CharacterClass& kept) : kept_(&kept) {}

  void Filter(ByteCursor& input, ByteCursor& output) override;
  bool CanEnd() override { return pending_ == 0; }
  void Finish(ByteCursor& output) override;

 private:
  void WriteOwed(ByteCursor& output);

  const Ascii::CharacterClass* kept_;
  std::uint8_t current_ = 0;
  std::uint8_t pending_ = 0;  // digits of current_ still to write: 2, 1 or 0
};

// The text's length plus two for every byte outside the kept set.
std::uint64_t URLEncodedLength(UStringRef<UTF8> text, const Ascii::CharacterClass& kept);
[[nodiscard]] CopiedUString<UTF8> URLEncodeToUString(UStringRef<UTF8> text, const Ascii::CharacterClass& kept);
[[nodiscard]] CopiedUString<UTF8> URLDecodeToUString(UStringRef<UTF8> text);
// The bytes decoded; the text keeps its character set's name.
[[nodiscard]] CopiedUString<IANANamedTextEncoding> URLDecodeNamedText(UStringRef<IANANamedTextEncoding> text);
