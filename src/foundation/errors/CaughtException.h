#pragma once
// Exception capture: an exception caught in one place becomes an owned
// object, is kept or handed to another thread, and is thrown again later with
// its type preserved for the types that matter. The signature policies keep
// the failure of the last candidate this way while they try the others.
//
//   std::unique_ptr<CaughtException> failure;
//   try { Verify(candidate); } catch (...) { failure = CaptureCurrentException(); }
//   ...
//   RethrowIfCaught(failure);   // throws it again, on this thread or another
//
// Types with a registered catcher come back as themselves; every other
// std::exception comes back as CopiedStdException carrying its what() text;
// anything else as ExceptionCannotBeCopied. Capturing costs a throw and catch
// per catcher tried: it is for failure paths only.
#include <memory>

#include "foundation/errors/Exceptions.h"
#include "foundation/system/Interruptor.h"
#include "foundation/text/UStringRef.h"

// An owned copy of a caught exception. Not to be used by two threads at once.
class CaughtException {
 public:
  virtual ~CaughtException() = default;
  // Throws a new copy of the held exception; never returns.
  [[noreturn]] virtual void Rethrow() const = 0;
  virtual const char* what() const noexcept = 0;
  virtual UStringRef<UTF8> Description() const noexcept = 0;
};

// Replaces a captured std::exception of a type without a catcher; its message
// is the captured what() text.
class CopiedStdException : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// Replaces a captured exception that no catcher recognises (one not derived
// from std::exception, or a thrown value).
VLT_DECLARE_EXCEPTION(ExceptionCannotBeCopied, DebuggableException);

template <class T>
class CaughtExceptionOfType : public CaughtException {
 public:
  explicit CaughtExceptionOfType(const T& exception) : held_(exception) {}
  [[noreturn]] void Rethrow() const override { throw T(held_); }
  const char* what() const noexcept override { return held_.what(); }
  UStringRef<UTF8> Description() const noexcept override { return held_.Description(); }

 private:
  // what() of an ExceptionPL rebuilds its narrow text, hence mutable.
  mutable T held_;
};

// The standard-exception holder keeps a CopiedStdException of the what() text.
template <>
class CaughtExceptionOfType<std::exception> : public CaughtException {
 public:
  explicit CaughtExceptionOfType(const std::exception& exception);
  [[noreturn]] void Rethrow() const override;
  const char* what() const noexcept override;
  UStringRef<UTF8> Description() const noexcept override;

 private:
  mutable CopiedStdException held_;
};

// A catcher is called inside a handler: it throws the current exception again
// and catches exactly its own type T into `result`; any other exception leaves it.
using ExceptionCatcher = void (*)(std::unique_ptr<CaughtException>& result);

template <class T>
void CatchExceptionOfType(std::unique_ptr<CaughtException>& result) {
  try {
    throw;
  } catch (const T& exception) {
    result = std::make_unique<CaughtExceptionOfType<T>>(exception);
  }
}

// Appends a catcher to the process-wide registry unless it is there already.
void RegisterExceptionCatcher(ExceptionCatcher catcher);

// Registers the generic std::exception catcher, then the one for T; runs once
// per T. Code that captures T calls it before its first capture. (StopRequest's
// catchers are always registered.) Later registrations win over earlier ones,
// so the generic catcher, always first, is tried last.
template <class T>
void RegisterExceptionCatchersFor() {
  static const bool registered = [] {
    RegisterExceptionCatcher(&CatchExceptionOfType<std::exception>);
    RegisterExceptionCatcher(&CatchExceptionOfType<T>);
    return true;
  }();
  (void)registered;
}

// Must be called inside a catch clause. Tries the catchers from the most
// recently registered to the first; whatever a catcher throws is absorbed.
// Only a failure to allocate the fallback holder leaves it.
[[nodiscard]] std::unique_ptr<CaughtException> CaptureCurrentException();

// Throws the held exception again when there is one.
inline void RethrowIfCaught(const std::unique_ptr<CaughtException>& caught) {
  if (caught) caught->Rethrow();
}
