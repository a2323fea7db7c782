#pragma once
// Whether text can be carried into a named character set, above all into the
// deployment (QDT) character set in which the deployment's content is
// written, and the explanation of a refusal.
//
//   RequireRepresentableInQdtEncoding(siteName, MakeRef("The site name"));
//   // with a US-ASCII deployment and "caf\xc3\xa9": QDTEncodingRestrictionError
//   // "The site name This text is restricted to the US-ASCII character set."
//
// Converters are opened per call and closed again; nothing is cached, and
// only the process-wide encodings (encoding/TextEncodings.h) are read.
#include <string>

#include "encoding/ICUResult.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/NamedText.h"
#include "foundation/text/UString.h"

// Text that the deployment character set cannot hold. `what` is the class
// name; the message is the Description.
class QDTEncodingRestrictionError : public DebuggableException {
 public:
  explicit QDTEncodingRestrictionError(UStringRef<UTF8> message) : message_(message) {}
  UStringRef<UTF8> Description() const noexcept override { return message_.Ref(); }

 private:
  CopiedUString<UTF8> message_;
};

// The result of converting the text into the target set with the stopping
// action; the converted text is dropped. A set the library cannot open comes
// back as the result of the open ("ucnv_open"), not thrown. A UTF-8 target
// also checks that the outcome is well-formed UTF-8. Throws
// NamedNotIANAUTF8Encoding for text named as a UTF-8 alias other than
// "UTF-8" that holds bytes above 127, and ConstDataCapacityExceeded for a
// target name over 48 bytes.
CharacterSetResult CheckTranscode(UStringRef<IANANamedTextEncoding> text, const std::string& target);
CharacterSetResult CheckTranscode(UStringRef<IANANamedTextEncoding> text, const IANANamedTextEncoding& target);
// Text in the locale's character set (GetLocalEncoding).
CharacterSetResult CheckTranscode(UStringRef<Local8Bit> text, const std::string& target);
CharacterSetResult CheckTranscode(UStringRef<Local8Bit> text, const IANANamedTextEncoding& target);
CharacterSetResult CheckTranscode(UStringRef<UTF8> text, const std::string& target);
CharacterSetResult CheckTranscode(UStringRef<UTF8> text, const IANANamedTextEncoding& target);

// Code 0 for well-formed UTF-8 (shortest forms, no surrogates, nothing above
// U+10FFFF); otherwise code 10 with the bytes of the first ill-formed
// sequence as the offending input.
CharacterSetResult ValidateUTF8(UStringRef<UTF8> bytes);

// Returns when the deployment set holds the text; otherwise throws
// QDTEncodingRestrictionError with the context, a space and
// EncodingRestrictionMessage of the set.
void RequireRepresentableInQdtEncoding(UStringRef<UTF8> text, UStringRef<UTF8> context);

// "This text is restricted to the {setName} character set.", the set's
// description in parentheses after its name when one is known.
CopiedUString<UTF8> EncodingRestrictionMessage(const std::string& setName);
CopiedUString<UTF8> EncodingRestrictionMessage(const IANANamedTextEncoding& set);

// The first character of the text the set cannot hold, as "'é' (U+00E9)";
// empty when the set holds them all (or cannot be opened).
CopiedUString<UTF8> FirstUnrepresentableCharacter(UStringRef<UTF8> text, const std::string& set);
CopiedUString<UTF8> FirstUnrepresentableCharacter(UStringRef<UTF8> text, const IANANamedTextEncoding& set);

IANANamedTextEncoding UTF8EncodingName();
IANANamedTextEncoding UTF16LEEncodingName();
IANANamedTextEncoding UTF32LEEncodingName();
