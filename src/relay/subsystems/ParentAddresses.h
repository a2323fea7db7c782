#pragma once
// Where the parent and the relays above this one are: their host names as
// the settings and the masthead give them, resolved to addresses.
#include <vector>

#include "foundation/net/IPAddress.h"

// Whether the address is one the parent's host name stands for (false while
// the resolver cannot answer). May ask the resolver: for request threads and
// workers only.
bool IsParentAddress(const IPAddress& address);
// The addresses the parent's name resolves to now (may wait on the resolver;
// ExceptionPL when it cannot answer now).
std::vector<IPAddress> ResolveParentAddresses();
// The addresses of the relays above besides the parent, as far as this relay
// can know them: the hosts the other parent settings name and the root
// server's (the host of the masthead's action site, the root server URL
// setting). The relays between the parent and the root server are named
// nowhere here. May wait on the resolver; ExceptionPL when it cannot answer
// now.
std::vector<IPAddress> ResolveAboveAddresses();
