/*
 * Decides whether a request's connection may be kept and then gives the socket to the client set
 * or the relay set. Decide reads the computer ID, checks that it belongs to the connection and
 * asks the chosen set for room; its result carries everything Hold needs later. The sets can
 * change between the two calls, so Hold relies on AddConnection's own answer.
 */
#include "notifications/persistent/PersistentConnectionSets.h"

#include <memory>
#include <optional>
#include <string>

#include "notifications/persistent/PersistentLog.h"
#include "registration/ClientRegistrationList.h"

namespace {

// A plain decimal number of at most 20 digits that fits 64 bits.
std::optional<std::uint64_t> ParseComputerID(UStringRef<UTF8> text) {
  const std::string_view digits = AsStringView(text);
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. After 1844674407370955161, a final 5
    // gives exactly the 64-bit maximum and passes; a final 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool HasPersistentConnectionHeader(const HTTPHeaderMap& headers) {
  return headers.Has(MakeRef("x-vlt-persistent-header"));
}

PersistentConnectionSets::PersistentConnectionSets(ClientRegistrationList& registrations,
                                                   const PersistentConnectionSettings& settings)
    : registrations_(registrations), enabled_(settings.enabled), clients_(registrations, settings), relays_(settings) {}

std::int64_t PersistentConnectionSets::ConnectionCount() {
  return static_cast<std::int64_t>(clients_.GetConnectionCount() + relays_.GetConnectionCount());
}

PersistentTakeOver PersistentConnectionSets::Decide(const HTTPHeaderMap& headers, const IPAddress& peer,
                                                    std::uint64_t certificateComputerID) {
  // Starts with status 500, which stays the answer on every return that sets no other, including a
  // missing or malformed ID and a set without room.
  PersistentTakeOver decision;
  const auto idText = headers.FirstValue(MakeRef("x-veltro-zorezazo-computerid"));
  if (!idText) {
    LogPersistentDebug("Failed adding a persistent connection because no ComputerID was provided in request.");
    return decision;
  }
  const std::optional<std::uint64_t> id = ParseComputerID(*idText);
  if (!id) return decision;
  decision.computerID = *id;
  decision.peer = peer;
  decision.relay = headers.Has(MakeRef("x-vlt-persistentrelay-header"));

  bool bound = false;
  if (certificateComputerID != 0) {
    // An ID in the certificate settles the matter alone; the address is not consulted as a second
    // chance when they differ.
    bound = certificateComputerID == *id;
  } else {
    IPAddress registered;
    std::optional<IPAddress> persistent;
    std::optional<IPSubnet> subnet;
    bound = registrations_.GetAddresses(*id, registered, persistent, subnet) &&
            (registered == peer || (persistent && persistent->IsValid() && *persistent == peer));
  }
  if (!bound) {
    const auto address = peer.ToText();
    LogPersistentDebug("Refused a persistent connection for " + std::to_string(*id) + " from " +
             std::string(AsStringView(address.Text())) + ": the connection does not belong to that computer.");
    decision.status = 403;
    return decision;
  }

  if (decision.relay) {
    // The registration is checked here because a client could otherwise join the relay set just by
    // sending the header.
    if (relays_.IsEnabled() && registrations_.IsRelay(*id) && relays_.HasRoomFor(*id, peer)) decision.status = 200;
  } else if (clients_.AdmissionCode(*id, peer) == PersistentEligibility::Eligible) {
    decision.status = 200;
  }
  return decision;
}

bool PersistentConnectionSets::Hold(Socket&& socket, const PersistentTakeOver& decision) {
  auto connection = std::make_shared<HeldConnection>(std::move(socket), decision.peer);
  // The set gets a copy of the pointer, so the connection can still be shut down here when the set
  // refuses it.
  const bool held = decision.relay ? relays_.AddConnection(connection, decision.computerID)
                                   : clients_.AddConnection(connection, decision.computerID);
  if (!held) connection->Shutdown();
  return held;
}
