#pragma once
// The content type of a file by its location, as the file responses need it.
// The table itself lives with the server's set-up (http/tls/ContentTypeTable),
// which hands it to the server; the core only looks up.
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"

class ContentTypeLookup {
 public:
  virtual ~ContentTypeLookup() = default;
  // Empty when the type is unknown: the file is sent as
  // "application/octet-stream" then.
  [[nodiscard]] virtual CopiedUString<UTF8> Lookup(const FileLocation& location) const = 0;
};
