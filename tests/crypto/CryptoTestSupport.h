#pragma once
// Crypto set-up for tests: the library in mode 0, without touching any
// "fipsmodule.cnf" (the module directory points at a place that does not
// exist and nothing is written).
#include <cstdlib>

#include "crypto/setup/CryptoSetup.h"

namespace testsupport {

inline void EnsureCryptoSetUp() {
  if (IsOpenSSLInitialized()) return;
  ::setenv("VLT_LIBPATH", "/nonexistent/vlt-test-module-directory", 1);
  SetFIPSMode(FIPSMode::Off, false);
}

}  // namespace testsupport
