#pragma once
// Hash values in JSON documents: an object with the algorithm's name and the
// digest as hexadecimal text, members in this order:
//
//   {"algorithm":"sha256","value":"ba7816bf...f20015ad"}
//
// WriteHashValueJSON writes that object; ReadHashValueJSON reads it back, and
// the typed reader below lets a hash value be read like any other output:
//
//   OpenSSLHashValue hash;
//   JSONValueRef(doc).GetRequiredMember(MakeRef("hash"), hash);
//   std::vector<OpenSSLHashValue> hashes;
//   JSONValueRef(doc).GetRequiredMember(MakeRef("hashes"), hashes);
#include "crypto/digests/HashValue.h"
#include "formats/json/JSONValue.h"
#include "formats/json/JSONWriter.h"

// Writes the object for the value. A value without an algorithm throws
// (InvalidHashAlgorithmNID) before anything is written.
void WriteHashValueJSON(JSONWriter& writer, const OpenSSLHashValue& value);

// Reads the required text members "algorithm" and "value" and sets out to
// HashValueFromHex of them. Failures: JSONTypeMismatch "object" when the value
// is no object; NoSuchJSONValue or JSONValueFieldTypeMismatch for a missing
// or mistyped member; OpenSSLBadHashValueAlgorithm for an unknown algorithm
// and InvalidHexDigit for bad digits. out changes only on success.
void ReadHashValueJSON(const JSONValueRef& value, OpenSSLHashValue& out);

// The typed reader: as ReadHashValueJSON.
void ReadJSONValue(const SharingPtr<JSONValue>& value, OpenSSLHashValue& out);
