#pragma once
// Why a certificate chain did not verify, as one exception type per result
// code of the library's verification context, so callers catch the reasons
// they handle by type and log the rest generically:
//
//   try { VerifyX509StoreContext(context); }
//   catch (const X509VerifyError<10>&) { /* expired */ }
//   catch (const X509VerifyGenericError& e) { log << e.Code(); }
//
// Every member of the family is an X509VerifyGenericError and carries the
// code; its text is its class name only.
#include <cstdint>

#include "foundation/errors/Exceptions.h"

class X509VerifyGenericError : public DebuggableException {
 public:
  explicit X509VerifyGenericError(std::int32_t code) noexcept : code_(code) {}
  // The verification result code as the library's context reported it.
  std::int32_t Code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};

// The member for result code N. Only the codes listed in X509VerifyErrors.cpp
// have a class; any other code is thrown as X509VerifyGenericError.
template <std::int32_t N>
class X509VerifyError : public X509VerifyGenericError {
 public:
  X509VerifyError() noexcept : X509VerifyGenericError(N) {}
};

// Throws the X509VerifyError of the code when the code has one, otherwise
// X509VerifyGenericError with the code (also for 0 and negative codes).
[[noreturn]] void ThrowX509VerifyError(std::int32_t code);
