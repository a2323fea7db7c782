#pragma once
// ContentTypeTable: the content type of a static file, by its extension.
// Built once with the server and read-only afterwards, so any request thread
// may look up without a lock.
//
//   ContentTypeTable types;
//   types.Lookup(FileLocation(MakeRef("/www/index.html")));   // "text/html"
//   types.Lookup(FileLocation(MakeRef("/www/report.HTML")));  // "" (case counts)
//
// The key is the text from the last '.' of the whole path to its end, looked
// up exactly: extensions are lower case in the table and an upper-case one
// finds nothing; "archive.tar.gz" gives the type of ".gz"; a dot that only
// stands in a directory name ("build.2/data") finds nothing. An empty answer
// makes the server send the file as "application/octet-stream".
#include <map>
#include <string>

#include "foundation/text/UString.h"
#include "http/server/ContentTypeLookup.h"
#include "platform/locations/FileLocation.h"

class ContentTypeTable : public ContentTypeLookup {
 public:
  ContentTypeTable();

  [[nodiscard]] CopiedUString<UTF8> Lookup(const FileLocation& location) const override;
  [[nodiscard]] CopiedUString<UTF8> Lookup(UStringRef<UTF8> path) const;
  std::size_t Count() const { return types_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> types_;
};
