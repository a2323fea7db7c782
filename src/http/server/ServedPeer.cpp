#include "http/server/ServedPeer.h"

namespace {

thread_local const PeerStanding* served = nullptr;

}  // namespace

const PeerStanding* ServedPeer() { return served; }

ServedPeerScope::ServedPeerScope(const PeerStanding& standing) : previous_(served) { served = &standing; }

ServedPeerScope::~ServedPeerScope() { served = previous_; }
