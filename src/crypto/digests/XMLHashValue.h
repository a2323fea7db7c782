#pragma once
// Hash values in the relay's XML records: the element's text holds the digest
// in hexadecimal and its "hashAlgorithm" attribute names the algorithm.
//
//   <Hash hashAlgorithm="sha256">9f86d0...</Hash>
//
// They live with the hash value type rather than with the other typed XML
// values (formats/xml/XMLValues.h) because the XML code sits below the crypto
// library in the build.
#include "crypto/digests/HashValue.h"
#include "formats/xml/XMLTextWriter.h"
#include "formats/xml/XMLTreeElement.h"

// Reads at most 128 hexadecimal digits (64 bytes); a single digit left over is
// dropped. InvalidHexDigit for any other character (white space included),
// OpenSSLBadHashValueAlgorithm when the attribute is missing or names no known
// digest. The output is written only on success.
void ReadXMLHashValue(const XMLTreeElement& element, OpenSSLHashValue& out);
// The "hashAlgorithm" attribute (when the value has bytes and an algorithm),
// then the lower-case hexadecimal digest as character data. Call it with the
// element's start tag still open.
void WriteXMLHashValue(XMLTextWriter& writer, const OpenSSLHashValue& hash);
