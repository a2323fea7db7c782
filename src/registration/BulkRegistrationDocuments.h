#pragma once
// The two JSON documents of a bulk registration: the request that a child
// relay posts (and that this relay posts on to its parent), and the answer
// that comes back with one registration answer text per entry, in order.
//
//   {"clientData":[{"headers":[{"first":"x-veltro-zorezazo-register-signature","second":"..."}],
//                   "query":[{"first":"Body","second":"0"},{"first":"ClientVersion","second":"11.0.7.61"}]}]}
//   {"bodies":["Success\r\n1000000\r\n1\r\n52311\r\n"]}
//
// The readers raise the JSON readers' exceptions for a document of the wrong
// shape (NoSuchJSONValue, JSONValueFieldTypeMismatch naming the member,
// JSONTypeMismatch for a root that is no object); what they appended before
// the failure is to be discarded. Members other than the ones named are
// ignored. Within one "headers" or "query" array the first pair of a name
// wins.
#include <vector>

#include "foundation/containers/SharingPtr.h"
#include "foundation/text/UString.h"
#include "registration/RegistrationRequest.h"

class JSONValue;

// One registration as it travels in a bulk request: its forwarded headers
// and its query parameters, one value per name, in byte-wise name order.
using ClientDataEntry = BulkRegistrationEntry;

[[nodiscard]] CopiedUString<UTF8> WriteBulkRegistrationRequest(const std::vector<ClientDataEntry>& entries);
void ReadBulkRegistrationRequest(const SharingPtr<JSONValue>& document, std::vector<ClientDataEntry>& entries);

[[nodiscard]] CopiedUString<UTF8> WriteBulkRegistrationAnswer(const std::vector<CopiedUString<UTF8>>& texts);
void ReadBulkRegistrationAnswer(const SharingPtr<JSONValue>& document, std::vector<CopiedUString<UTF8>>& texts);
