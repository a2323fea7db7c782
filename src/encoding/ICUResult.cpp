#include "encoding/ICUResult.h"

#include <unicode/utypes.h>

#include <cstdio>

const char* ICUResult::what() const noexcept {
  try {
    // Rewritten only when the text changed, so a text handed out earlier
    // stays valid while the result is not changed.
    std::string text = Message();
    if (text != message_cache_) message_cache_ = std::move(text);
    return message_cache_.c_str();
  } catch (...) {
    return TypeName();
  }
}

UStringRef<UTF8> ICUResult::Description() const noexcept {
  const char* text = what();
  auto* b = reinterpret_cast<const std::uint8_t*>(text);
  return UStringRef<UTF8>(b, b + std::char_traits<char>::length(text));
}

std::string ICUResult::ErrorName() const { return u_errorName(static_cast<UErrorCode>(code)); }

std::string ICUResult::Message() const {
  // A warning code prints as its unsigned 32-bit value.
  std::string text = "UErrorCode=" + std::to_string(static_cast<std::uint32_t>(code));
  text += " [" + ErrorName() + "]";
  if (!function.empty()) text += " in " + function;
  return text;
}

CharacterSetResult::CharacterSetResult(const ICUResult& result, const std::uint8_t* invalid, std::int32_t count)
    : ICUResult(result) {
  char escape[8];
  for (std::int32_t i = 0; i < count; ++i) {
    std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(invalid[i]));
    invalidInput += escape;
  }
}

CharacterSetResult::CharacterSetResult(const ICUResult& result, const std::uint16_t* invalid, std::int32_t count)
    : ICUResult(result) {
  char escape[8];
  for (std::int32_t i = 0; i < count; ++i) {
    std::snprintf(escape, sizeof escape, "\\x%04X", static_cast<unsigned>(invalid[i]));
    invalidInput += escape;
  }
}

std::string CharacterSetResult::Message() const {
  std::string text = "CharacterSetResult:";
  if (!context.empty()) text += " " + context + ":";
  text += " " + ICUResult::Message();
  if (!invalidInput.empty()) text += " [\"" + invalidInput + "\"]";
  return text;
}
