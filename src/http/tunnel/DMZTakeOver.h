#pragma once
// The DMZ relay's side of a tunnel request: an inner relay asks with
// "x-vlt-dmz-persistent-header"; when it may, its connection is answered
// "200 OK" and becomes the tube of a new PlumberServer, the relay's one
// tunnel end, which from then on carries the relay's requests to its parent.
//
//   DMZTakeOver takeOver(dmz.httpPort, dmz.plumberServerPort);
//   if (!takeOver.IsAllowedPeer(address)) -> 403
//   if (!takeOver.TakeOver(address, answer200, descriptor, socketOwner)) -> 403
//   ...
//   takeOver.Collect();      // periodic: drops an end whose tunnel died
//
// Who may open a tunnel is the explicit list VLTRelay / DMZ / ParentRelayIPs:
// a tunnel carries every request the relay sends upward, so an empty list
// lets no peer take the relay over rather than the first one to ask.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/tunnel/Plumber.h"

// Whether `address` is listed, byte for byte, in `allowed`; an empty list
// allows nobody.
bool IsListedTunnelPeer(const std::vector<CopiedUString<UTF8>>& allowed, std::string_view address);

class DMZTakeOver {
 public:
  DMZTakeOver(std::uint16_t httpPort, std::uint16_t plumberPort,
              TubeTiming timing = TubeTiming::FromSettings(GetDMZConfiguration()),
              TunnelStatePublisher& state = ProcessTunnelState());
  ~DMZTakeOver();

  // Reads ParentRelayIPs afresh: a change applies to the next request.
  bool IsAllowedPeer(std::string_view address) const;

  // Refuses (false) while a living tunnel serves another address. Otherwise
  // ends the current tunnel, builds the new end (binding the local tunnel
  // port), calls `answer` (which writes the 200 response) and starts the end
  // on `descriptor` (adopted), keeping `connectionOwner` (the TLS session of
  // the request's connection) as long as the end lives. A failure propagates
  // (before the answer when the end cannot be built); the descriptor is
  // closed.
  bool TakeOver(const std::string& address, const std::function<void()>& answer, int descriptor,
                std::shared_ptr<void> connectionOwner);

  // Whether TakeOver would go ahead for this address now.
  bool Accepts(const std::string& address);

  // Destroys the current end when its tunnel has died.
  void Collect();
  bool HasRunningEnd();

 private:
  std::uint16_t httpPort_;
  std::uint16_t plumberPort_;
  TubeTiming timing_;
  TunnelStatePublisher& state_;
  std::recursive_mutex lock_;
  std::unique_ptr<PlumberServer> server_;
};
