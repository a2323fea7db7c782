#pragma once
// The peer whose request the calling thread works on, for the limits that
// work done on a request's behalf takes from beyond the request itself: a
// transfer to the parent that a forwarded registration holds while the
// parent answers is the registering peer's, and counts in the rooms of its
// rank (never in the peer's own part: it waits on the parent, not on the
// peer).
//
// Set around a plug-in's handler (HTTPPlugIn::RunRequest); a thread of the
// relay's own (its tasks, the gather, download and upload threads) serves
// nobody, and what it takes is the relay's own.
//
//   const ServedPeerScope serving(request->standing);
//   ...
//   if (const PeerStanding* peer = ServedPeer()) ...   // anywhere below
#include "foundation/net/FairShares.h"

// The standing of the request the calling thread serves; null on a thread
// that serves none.
const PeerStanding* ServedPeer();

// Makes `standing` the calling thread's served peer for the scope; the
// standing outlives the scope.
class ServedPeerScope {
 public:
  explicit ServedPeerScope(const PeerStanding& standing);
  ~ServedPeerScope();
  ServedPeerScope(const ServedPeerScope&) = delete;
  ServedPeerScope& operator=(const ServedPeerScope&) = delete;

 private:
  const PeerStanding* previous_;
};
