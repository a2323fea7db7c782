#pragma once
// The commands the relay sends to clients in notifications, by name and by
// numeric code. Names compare without regard to ASCII letter case.
//
//   ClientCommandCode(MakeRef("forcerefresh"))   // 4
//   ClientCommandName(22)                        // "WakeFromDeepSleep"
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UStringRef.h"

// A name or code that is not in the command table.
VLT_DECLARE_EXCEPTION(UnknownClientCommand, DebuggableException);

std::uint32_t ClientCommandCode(UStringRef<UTF8> name);
// The table's spelling of the name; static text.
UStringRef<UTF8> ClientCommandName(std::uint32_t code);
// GatherAction (2) and GatherHash (9).
bool IsGatherCommand(std::uint32_t code);
// ForceRefresh (4) and ForceRefreshMV (14).
bool IsForceRefreshCommand(std::uint32_t code);
