#pragma once
// Names of the coded fields of an audit line, as the audit record prints
// them. Codes outside a table give the empty text (priority: "INFO").
#include <cstdint>

#include "foundation/text/UStringRef.h"

// 0 gives "1"; anything else the empty text.
UStringRef<UTF8> AuditVersionName(std::int32_t version);
// 0 "EMERG", 1 "ERROR", 3 "WARN", anything else "INFO".
UStringRef<UTF8> AuditPriorityName(std::int32_t priority);
// The product component that caused the event: 0 "CONSOLE" ... 8 "MCPSERVER"; 7 has no name.
UStringRef<UTF8> AuditSourceName(std::int32_t source);
// The kind of object acted on: 0 "ACTION" ... 14 "TOKEN".
UStringRef<UTF8> AuditLabelName(std::int32_t label);
// 0 "LOGIN" ... 5 "SEARCH".
UStringRef<UTF8> AuditTypeName(std::int32_t type);
