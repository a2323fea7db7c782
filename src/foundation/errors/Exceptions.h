#pragma once
// Root of the system's exception classes. Most exceptions carry no data: they
// are thrown and caught by type and their text is their class's name.
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <typeinfo>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

namespace UnixPlatform {
// Hook for platform debugging information attached to exceptions; empty here.
class ExceptionDebuggingInfo {};
}  // namespace UnixPlatform

// The name of a class as its source spells it ("NotANumeral",
// "X509VerifyError<20>", "UnixPlatform::SocketError"), for texts that reach
// a log or a client: the type-information name ("11NotANumeral") is an
// encoding for the linker, not for people. Valid for the life of the program;
// the type-information name itself when it cannot be decoded. Never throws.
const char* ReadableTypeName(const std::type_info& type) noexcept;

class DebuggableException : public std::exception, public UnixPlatform::ExceptionDebuggingInfo {
 public:
  ~DebuggableException() override = default;
  // The most-derived class's readable name ("NotANumeral").
  const char* what() const noexcept override { return TypeName(); }
  virtual UStringRef<UTF8> Description() const noexcept {
    const char* n = TypeName();
    auto* b = reinterpret_cast<const std::uint8_t*>(n);
    return UStringRef<UTF8>(b, b + std::char_traits<char>::length(n));
  }

 protected:
  const char* TypeName() const noexcept { return ReadableTypeName(typeid(*this)); }
};

// Marker mixed into exceptions that signal an expected stop rather than a fault.
class NonDumpableException {
 public:
  virtual ~NonDumpableException() = default;
};

class NonDumpableDebuggableException : public DebuggableException, public NonDumpableException {};

// Declares a data-less exception class: thrown and caught by type only.
#define VLT_DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {              \
   public:                                \
    using Base::Base;                     \
  }

// An exception with a UTF-8 message. `Description` is the message, or the
// type name when the message is empty; `what` is the same text in the
// locale's character set, or the type name when it cannot be represented
// there. Messages of up to 64 bytes stay inside the object.
//
//   throw ExceptionPL(RenderFormatText(MakeRef("No such site: {name}"), name));
//
// Caveat: `what` rebuilds a member, so two threads must not call it on one
// object at once.
class ExceptionPL : public DebuggableException {
 public:
  ExceptionPL() = default;
  // Narrow text in the locale's character set; converted to UTF-8. A failed
  // conversion propagates out of the constructor. A null text is empty.
  explicit ExceptionPL(const char* localText);
  explicit ExceptionPL(const std::string& localText);
  // UTF-8 text, copied as it is.
  explicit ExceptionPL(UStringRef<UTF8> message) : message_(message) {}
  // Copies the message; the narrow text is rebuilt on demand.
  ExceptionPL(const ExceptionPL& other) : DebuggableException(other), message_(other.message_) {}
  ExceptionPL& operator=(const ExceptionPL& other) {
    message_ = other.message_;
    narrow_.clear();
    return *this;
  }

  // Valid until the next call of `what` on this object or its destruction.
  const char* what() const noexcept override;
  UStringRef<UTF8> Description() const noexcept override;

  UStringRef<UTF8> Message() const noexcept { return message_.Ref(); }

 private:
  CopiedUString<UTF8> message_;
  mutable std::string narrow_;
};

class NonDumpableExceptionPL : public ExceptionPL, public NonDumpableException {
 public:
  using ExceptionPL::ExceptionPL;
};

// An internal consistency condition failed. Thrown by the requirement check
// with the message "Requirement failure at <file>: <line> (<condition>)".
VLT_DECLARE_EXCEPTION(RequirementFailure, ExceptionPL);

// Writes the "critical" log line of a failed requirement:
// "REQUIREMENT FAILURE: <condition> (<file>:<line>)".
void LogRequirementFailure(const char* sourcePath, std::uint32_t line, const char* condition) noexcept;
// Logs, then throws RequirementFailure. `condition` is the source text of the
// failed condition, or "false" for a branch that must never be reached.
[[noreturn]] void ThrowRequirementFailure(const char* sourcePath, std::uint32_t line, const char* condition);

// The requirement check: VLT_REQUIRE(count <= capacity). Unlike assert it
// stays in release builds and unwinds to the failing operation's handler.
#define VLT_REQUIRE(condition)                                            \
  do {                                                                    \
    if (!(condition)) ThrowRequirementFailure(__FILE__, __LINE__, #condition); \
  } while (false)

// Input that is not in the form its reader expects (a serialized record, a
// document without the element it must have).
VLT_DECLARE_EXCEPTION(FormatError, DebuggableException);

// A value read from outside (a serialized length or count, a text position)
// does not fit the type or limit it must be held in.
VLT_DECLARE_EXCEPTION(RequiredValueWouldOverflow, DebuggableException);

// Memory could not be allocated. A std::bad_alloc, so code that must survive
// allocation failure catches std::bad_alloc.
class MemoryFullError : public std::bad_alloc {};

// Makes every failed operator new throw MemoryFullError instead of retrying.
// The process entry calls it as its very first action.
void InstallMemoryFullHandler();

// The text of the exception being handled, for a log line; called only inside
// a catch block. A DebuggableException gives its Description, any other
// standard exception its what() text (converted from the locale's character
// set), anything else "No diagnostic message available". Never throws: when
// even the copy cannot be made, the text is empty.
//
//   catch (...) { LogMessage("critical") << "Error running task " << name << ": " << CurrentExceptionMessage(); }
CopiedUString<UTF8> CurrentExceptionMessage() noexcept;

// A peer answered with an HTTP status the caller cannot use. The message is
// "Unexpected HTTP response: <status> <reason>", the status written as an
// unsigned 32-bit number.
class UnexpectedHTTPResponse : public ExceptionPL {
 public:
  UnexpectedHTTPResponse(std::int32_t statusCode, UStringRef<UTF8> reasonPhrase);

  std::int32_t StatusCode() const noexcept { return statusCode_; }
  UStringRef<UTF8> ReasonPhrase() const noexcept { return reasonPhrase_.Ref(); }

 private:
  std::int32_t statusCode_;
  CopiedUString<UTF8> reasonPhrase_;
};
