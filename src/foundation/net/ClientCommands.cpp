/*
 * Both lookups scan one constant table and throw UnknownClientCommand when nothing matches, so a
 * new row serves both directions, while the two predicates test literal codes and need changing by
 * hand.
 */
#include "foundation/net/ClientCommands.h"

#include "foundation/text/AsciiText.h"

namespace {

struct ClientCommand {
  const char* name;
  std::uint32_t code;
};

// The codes are part of the notification protocol that clients decode.
constexpr ClientCommand kCommands[] = {
    {"DownloadAvailable", 8}, {"DownloadCRC", 21},       {"ForceRefresh", 4},      {"ForceRefreshMV", 14},
    {"GatherAction", 2},      {"GatherActionMV", 13},    {"GatherHash", 9},        {"GatherHashMV", 16},
    {"Register", 7},          {"ResendReport", 12},      {"WakeOnLanForward", 20}, {"WakeFromDeepSleep", 22},
    {"PushNotification", 24},
};

}  // namespace

std::uint32_t ClientCommandCode(UStringRef<UTF8> name) {
  for (const ClientCommand& c : kCommands) {
    if (Ascii::EqualIgnoringCase(name, MakeRef(c.name))) return c.code;
  }
  throw UnknownClientCommand();
}

UStringRef<UTF8> ClientCommandName(std::uint32_t code) {
  // The first match wins, so codes must stay distinct: a repeated code would only ever give the
  // earlier row's name.
  for (const ClientCommand& c : kCommands) {
    if (c.code == code) return MakeRef(c.name);
  }
  throw UnknownClientCommand();
}

// The MV forms, 13 and 16, give false here, though the force-refresh test accepts its own, 14.
bool IsGatherCommand(std::uint32_t code) { return code == 2 || code == 9; }
bool IsForceRefreshCommand(std::uint32_t code) { return code == 4 || code == 14; }
