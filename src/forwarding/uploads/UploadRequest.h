#pragma once
// The query of one upload request to the file-upload plug-in, as a sender
// writes it: which file (the declared digest, or a console name), which bytes
// of it the body carries, and the file's total size.
//
//   UploadRequestValues v = ParseUploadQuery(MakeRef("sha1=ab12...&range=0,99,300"));
//   v.start == 0, v.endExclusive == 100, v.total == 300
//
// Numbers that do not parse throw the numeral reader's NotANumeral or
// NumeralTooLarge, bad hexadecimal digits the hex reader's failure; the range
// grammar and order throw PostFileException with code 10. Every one of these
// comes from outside input and is refused before anything touches the disk.
#include <cstdint>

#include "crypto/digests/HashValue.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

// An upload failure the sender is told about: a text and a code from 7 to 14.
class PostFileException : public NonDumpableExceptionPL {
 public:
  PostFileException(std::uint32_t code, UStringRef<UTF8> message) : NonDumpableExceptionPL(message), code_(code) {}
  PostFileException(std::uint32_t code, const char* message) : PostFileException(code, MakeRef(message)) {}
  std::uint32_t Code() const { return code_; }

 private:
  std::uint32_t code_;
};

struct UploadRequestValues {
  CopiedUString<UTF8> name;        // wwwname: a console upload when not empty
  OpenSSLHashValue declaredDigest;  // sha1 or sha256
  std::uint64_t start = 0;
  std::uint64_t endExclusive = 1;  // one past the chunk's last byte
  std::uint64_t total = 0;
  std::uint32_t protocolVersion = 0;
  CopiedUString<UTF8> tag;
};

// The query without its "?". Names are compared ignoring ASCII case; a
// repeated name replaces the earlier value, except that sha1 is taken only
// while no digest was set. With no pair at all the chunk is [0, 1).
UploadRequestValues ParseUploadQuery(UStringRef<UTF8> query);

// The checks of a declared upload before anything is stored (code 12): a
// digest is given and the total is not 0. The end of the chunk must not lie
// past the total (code 10): the relay never holds more bytes of a file than
// the sender declared.
void CheckUploadParameters(const UploadRequestValues& values);

// The longest console upload name, in bytes: a file name's limit.
inline constexpr std::uint64_t MaxConsoleUploadNameBytes = 255;

// A console upload's name must be one file name: not empty, ".", "..", no
// '/', '\' or NUL, valid UTF-8, at most MaxConsoleUploadNameBytes (code 12).
void CheckConsoleUploadName(UStringRef<UTF8> name);
