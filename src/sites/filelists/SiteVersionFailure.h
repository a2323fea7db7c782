#pragma once
// The failure of a parent site-version request, and the requesting address
// the root-version fallback hands on.
//
// The site-version request catches every failure of the transfer and of the
// answer (no "x-vlt-siteversion" header, a value that is no unsigned 32-bit
// decimal), logs it at "debug" and throws UnableToGetVersionFromParent, which
// the gather state alone catches: it then keeps answering the version it
// remembered. The exception carries no text; the cause is in that log line.
//
// The requesting address only serves the diagnostics (" - from <address>").
// The root-version fallback asks on behalf of nobody in particular, so it
// passes the unspecified IPv4 address:
//
//   std::unique_ptr<IPAddress> from = NewIPAddress(0);   // 0.0.0.0
#include <memory>

#include "foundation/errors/Exceptions.h"
#include "foundation/net/IPAddress.h"

VLT_DECLARE_EXCEPTION(UnableToGetVersionFromParent, DebuggableException);

// The unspecified address of the family: 0 IPv4 (0.0.0.0), 1 IPv6 (::).
// Any other flag counts as IPv4.
std::unique_ptr<IPAddress> NewIPAddress(int family);
