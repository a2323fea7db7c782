#pragma once
// Results of calls into the converter library (ICU). An ICUResult holds the
// library's error code (0 success, negative success with a warning, positive
// failure) and the name of the call that set it; a CharacterSetResult adds,
// for a failed conversion, the offending input as escapes and a context.
//
//   CharacterSetResult r = converter.ToUTF8(b, e, out);
//   if (r.code > 0) throw r;    // conversions return, callers decide
//
// Opening a converter and case mapping throw an ICUResult themselves.
#include <cstdint>
#include <string>

#include "foundation/errors/Exceptions.h"

class ICUResult : public DebuggableException {
 public:
  ICUResult() = default;
  ICUResult(std::int32_t errorCode, std::string call) : code(errorCode), function(std::move(call)) {}

  // "UErrorCode=12 [U_ILLEGAL_CHAR_FOUND] in ucnv_toUChars"; falls back to the
  // type name if the text cannot be made.
  const char* what() const noexcept override;
  UStringRef<UTF8> Description() const noexcept override;
  virtual bool Succeeded() const { return code <= 0; }
  virtual std::int32_t Code() const { return code; }
  // The library's name for the code, such as "U_ILLEGAL_CHAR_FOUND".
  virtual std::string ErrorName() const;
  virtual std::string Message() const;

  std::int32_t code = 0;
  // The library call (or the system's own check) that set the code; empty
  // when no call was made.
  std::string function;

 private:
  mutable std::string message_cache_;
};

class CharacterSetResult : public ICUResult {
 public:
  CharacterSetResult() = default;
  explicit CharacterSetResult(const ICUResult& result) : ICUResult(result) {}
  // With the invalid bytes written as \xHH escapes.
  CharacterSetResult(const ICUResult& result, const std::uint8_t* invalid, std::int32_t count);
  // With the invalid UTF-16 units written as \xHHHH escapes.
  CharacterSetResult(const ICUResult& result, const std::uint16_t* invalid, std::int32_t count);

  // "CharacterSetResult: <context>: <ICUResult message> [\"<escapes>\"]".
  std::string Message() const override;

  // The operation in which the conversion failed; set by the code that throws.
  std::string context;
  std::string invalidInput;
};

// Text named as another character set holds bytes that are not US-ASCII
// where only UTF-8 may be assumed.
VLT_DECLARE_EXCEPTION(NamedNotIANAUTF8Encoding, DebuggableException);
