#pragma once
// HTTPServerConfiguration: the record of the HTTP server's settings. The run
// sequence fills one record at start-up and hands it by reference to the
// server and its listeners, which keep the reference for their lifetime.
//
// The platform layer reads the fields below: the listening sockets bind to
// the port and the binding addresses, and accepted connections take the
// mixed-mode flag. The server's other settings join the record with the code
// that reads them.
#include <cstdint>

#include "foundation/UString.h"

struct HTTPServerConfiguration {
  // The listening port of every binding address.
  std::uint16_t PortNumber = 52311;
  // Binding addresses separated by ';'; empty means the wildcard address.
  CopiedUString<UTF8> BindAddressList;
  // When true, a connection on the TLS port whose first byte begins an HTTP
  // method is served in plain text. A downgrade: off unless configured.
  bool AllowSSLMixedMode = false;
};
