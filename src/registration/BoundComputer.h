#pragma once
// Which computer a request speaks for. A request may name any computer ID;
// what it may act on is the computer bound to its connection: the ComputerID
// of its verified client certificate, or else the computer registered at the
// connection's own peer address (never a forwarded one).
//
//   if (!IsBoundComputer(context, registrations, id)) return EmptyAnswer();
#include <cstdint>

class ClientRegistrationList;
class HTTPPlugInInterface;

// Whether `computerID` (never 0) is the computer bound to the connection.
bool IsBoundComputer(::HTTPPlugInInterface& context, ClientRegistrationList& registrations, std::uint64_t computerID);
