#pragma once
// The reason phrase of an HTTP status line.
//
//   GetHTTPReasonPhrase(404)   // "Not Found"
//   GetHTTPReasonPhrase(418)   // "" (codes outside the table)
//
// Peers compare these texts, so two are kept as the relay has always sent
// them: 302 is "Object Moved" and 507 is "InsufficientStorage".
#include <cstdint>

#include "foundation/text/UStringRef.h"

// Static text; empty for codes outside the table.
UStringRef<UTF8> GetHTTPReasonPhrase(std::uint32_t statusCode);
