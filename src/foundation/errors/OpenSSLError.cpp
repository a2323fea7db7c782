/*
 * Turns the calling thread's queue of OpenSSL errors into text when that text is first asked for,
 * then keeps it. Reading removes the entries, so the first what() or Description() belongs on the
 * thread whose call failed, before other OpenSSL work alters the queue.
 */
#include "foundation/errors/OpenSSLError.h"

#include <openssl/err.h>

#include <cstdio>

#include "foundation/text/LocaleText.h"

// Copies built_ with the text, since a drained queue could not supply it again.
OpenSSLError::OpenSSLError(const OpenSSLError& other)
    : DebuggableException(other), message_(other.message_), built_(other.built_), text_(other.text_) {}

OpenSSLError& OpenSSLError::operator=(const OpenSSLError& other) {
  if (this != &other) {
    message_ = other.message_;
    built_ = other.built_;
    text_ = other.text_;
  }
  return *this;
}

std::string OpenSSLErrorReasonText(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  // The longest result, with a 20-digit code, takes 59 bytes including the terminator.
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "Error reason string is null, code = %lu.\n", code);
  return buffer;
}

const char* OpenSSLError::what() const noexcept {
  if (built_) return message_.c_str();
  try {
    unsigned long code = ERR_get_error();
    if (code == 0) {
      message_ = TypeName();
    } else {
      std::string text = OpenSSLErrorReasonText(code);
      // Takes the oldest entry first until none remain: reasons A and B become "A; B (", the type
      // name and ")".
      while ((code = ERR_get_error()) != 0) {
        text += "; ";
        text += OpenSSLErrorReasonText(code);
      }
      text += " (";
      text += TypeName();
      text += ")";
      message_.swap(text);
    }
    built_ = true;
    return message_.c_str();
  } catch (...) {
    // Out of memory while building the text: the type name is all we can say.
    return TypeName();
  }
}

UStringRef<UTF8> OpenSSLError::Description() const noexcept {
  if (!text_.IsEmpty()) return text_.Ref();
  const char* narrow = what();
  try {
    const auto* b = reinterpret_cast<const CodeUnit<Local8Bit>*>(narrow);
    text_ = Local8BitToUTF8(UStringRef<Local8Bit>(b, b + std::char_traits<char>::length(narrow)));
    return text_.Ref();
  } catch (...) {
    // Conversion failed, so text_ stays empty and the next call tries again.
    return DebuggableException::Description();
  }
}
