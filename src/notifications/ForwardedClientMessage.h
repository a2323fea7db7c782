#pragma once
// A client message on its way down the relay tree: the message, the one
// computer it is for (absent: every client below) and the relays that have
// passed it on so far. Parents hand it over as request parameters of the
// registration path or inside notification JSON.
//
//   ForwardedClientMessage f = ForwardedClientMessage::FromRequestParameters(parameters);
//   if (!f.PathContains(ownID)) { f.path.push_back(ownID); ... }
//
// JSON form: {"command", "arg1", "arg2", "subnet", "payload", "path", "dest",
// "pushNotifyType", "pushNotifyPayload"}, each optional member written only
// when present; the reader takes them in any order and ignores others.
#include <cstdint>
#include <optional>
#include <vector>

#include "notifications/ClientNotificationMessage.h"

class CGIParameterMgr;
class JSONValue;
class JSONWriter;
template <class T>
class SharingPtr;

struct ForwardedClientMessage {
  std::optional<std::uint64_t> dest;
  std::vector<std::uint64_t> path;
  ClientMessage message;

  // The parameters "RequestType", "ComputerID", "RelayPath", "Body",
  // "Argument", "Argument1MV", "Argument2", "WOLSubnet", "WOLPayload",
  // "PushNotifyType" and "PushNotifyPayload". Missing required parameters
  // raise URLParameterNotFound, repeated ones MoreThanOneURLValue, bad
  // numbers NotANumeral or NumeralTooLarge, an unknown body
  // UnknownClientCommand.
  static ForwardedClientMessage FromRequestParameters(const CGIParameterMgr& parameters);

  bool PathContains(std::uint64_t computerID) const;
};

// By destination (present first), path (element-wise, a proper prefix
// first), then message.
bool operator<(const ForwardedClientMessage& a, const ForwardedClientMessage& b);

// NumeralTooLarge for a path element or destination of 2^63 or more, which
// the JSON integer form cannot carry.
void WriteForwardedClientMessage(JSONWriter& writer, const ForwardedClientMessage& message);
// Reads into `out` (path elements are appended). JSONTypeMismatch for a
// non-object, NoSuchJSONValue without "command", JSONValueFieldTypeMismatch
// naming a member of the wrong type, NumeralTooLarge for a number out of
// range, the subnet parser's errors for a bad "subnet".
void ReadForwardedClientMessage(const SharingPtr<JSONValue>& object, ForwardedClientMessage& out);
