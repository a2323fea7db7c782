#pragma once
// Root of the system's exception classes. Most exceptions carry no data: they
// are thrown and caught by type and their text is their class's type name.
#include <exception>
#include <typeinfo>

#include "foundation/UStringRef.h"

namespace UnixPlatform {
// Hook for platform debugging information attached to exceptions; empty here.
class ExceptionDebuggingInfo {};
}  // namespace UnixPlatform

class DebuggableException : public std::exception, public UnixPlatform::ExceptionDebuggingInfo {
 public:
  ~DebuggableException() override = default;
  // The most-derived class's type-information name ("11NotANumeral").
  const char* what() const noexcept override { return TypeName(); }
  virtual UStringRef<UTF8> Description() const noexcept {
    const char* n = TypeName();
    auto* b = reinterpret_cast<const std::uint8_t*>(n);
    return UStringRef<UTF8>(b, b + std::char_traits<char>::length(n));
  }

 protected:
  const char* TypeName() const noexcept {
    const char* n = typeid(*this).name();
    return *n == '*' ? n + 1 : n;
  }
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
