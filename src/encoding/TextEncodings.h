#pragma once
// The process-wide character sets:
// - the deployment (QDT) encoding, in which the deployment's content is
//   written (the regular expressions of the download whitelist work in it);
// - the local encoding, the converter library's default converter;
// - UTF-8, the system's internal encoding.
//
// Until InitializeTextEncodings runs at start-up, the deployment and local
// encodings are "US-ASCII". The values are set once, on the main thread,
// before other threads start, and only read afterwards.
#include <string>

#include "foundation/NamedText.h"

const std::string& GetQdtEncodingName();
const IANANamedTextEncoding& GetQdtEncoding();
const std::string& GetLocalEncodingName();
const IANANamedTextEncoding& GetLocalEncoding();
const std::string& GetUTF8EncodingName();
const IANANamedTextEncoding& GetUTF8Encoding();

// Sets the deployment encoding to the canonical name of the given set (the
// library's default, "UTF-8", when the library cannot open it; an empty name
// opens the default) and the local encoding to the default converter's
// canonical name. With forceUTF8Locale, and when the process locale can be
// switched to "en_US.UTF-8", the local encoding is "utf-8".
// ConstDataCapacityExceeded for a canonical name over 48 bytes.
void InitializeTextEncodings(const std::string& deploymentEncodingName, bool forceUTF8Locale);
