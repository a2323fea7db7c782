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
#include <cstdint>
#include <vector>

#include "foundation/containers/SharingPtr.h"
#include "foundation/text/UString.h"
#include "registration/RegistrationRequest.h"

class JSONValue;

// One registration as it travels in a bulk request: its forwarded headers
// and its query parameters, one value per name, in byte-wise name order.
using ClientDataEntry = BulkRegistrationEntry;

// At least the number of entries a bulk request holds, found in one pass
// over the text without parsing it or taking memory: the objects that open
// directly inside an array that is a member of the root object ("clientData"
// is such an array). Strings, with their escapes, are stepped over. Counting
// stops as soon as the count passes `stopAbove`. A text that is no JSON gives
// some count; the parser refuses it afterwards.
[[nodiscard]] std::uint64_t CountBulkRegistrationEntries(UStringRef<UTF8> text, std::uint64_t stopAbove);

[[nodiscard]] CopiedUString<UTF8> WriteBulkRegistrationRequest(const std::vector<ClientDataEntry>& entries);
void ReadBulkRegistrationRequest(const SharingPtr<JSONValue>& document, std::vector<ClientDataEntry>& entries);

[[nodiscard]] CopiedUString<UTF8> WriteBulkRegistrationAnswer(const std::vector<CopiedUString<UTF8>>& texts);
void ReadBulkRegistrationAnswer(const SharingPtr<JSONValue>& document, std::vector<CopiedUString<UTF8>>& texts);
