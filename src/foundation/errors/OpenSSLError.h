#pragma once
// OpenSSLError: root of the crypto library's failure exceptions.
//
// Every wrapper around a crypto library call throws its own subclass, named
// after the failed step and carrying no data; the library's per-thread error
// queue supplies the text. The queue is read only when the text is first
// asked for, so ask for it on the thread that threw when the library's
// reasons are wanted:
//
//   try { ... } catch (const OpenSSLError& e) { log << e.what(); }
//
// The root lives in the foundation so that the platform layer's TLS socket
// calls can throw its subclasses below the crypto subsystem.
//
// Caveat: `what` drains the calling thread's error queue the first time it is
// asked; a copy keeps the text already built and nothing else.
#include <cstdint>
#include <string>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"

class OpenSSLError : public DebuggableException {
 public:
  OpenSSLError() = default;
  OpenSSLError(const OpenSSLError& other);
  OpenSSLError& operator=(const OpenSSLError& other);
  ~OpenSSLError() override = default;

  // The reasons of every queued library error, oldest first, joined by "; ",
  // then " (" and the type name and ")"; the type name alone when the queue
  // held nothing. Built once and kept.
  const char* what() const noexcept override;
  // `what` in UTF-8, or the type name when it cannot be converted.
  UStringRef<UTF8> Description() const noexcept override;

 private:
  mutable std::string message_;
  mutable bool built_ = false;
  mutable CopiedUString<UTF8> text_;
};

// The library's reason text for an error code, or
// "Error reason string is null, code = <code>.\n" when it has none (every
// system error among them), the line feed included.
std::string OpenSSLErrorReasonText(unsigned long code);
