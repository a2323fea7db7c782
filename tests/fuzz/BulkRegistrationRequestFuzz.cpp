// A bulk registration document as a child relay posts it. The entry count
// taken from the text before parsing never falls below the entries the
// reader finds (the plug-in refuses by it). A document that reads is written
// (within the plug-in's bound on values, for entries of a registration's
// size) and read again to the same entries; every entry's query is then rebuilt
// the way the plug-in rebuilds a registration and parsed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/json/JSONParser.h"
#include "formats/url/URLComponents.h"
#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "http/server/HTTPHeaderMap.h"
#include "registration/BulkClientRegisterPlugIn.h"
#include "registration/BulkRegistrationDocuments.h"
#include "registration/RegistrationRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UStringRef<UTF8> text(data, data + size);
  const std::uint64_t counted = CountBulkRegistrationEntries(text, ~std::uint64_t{0});
  if (CountBulkRegistrationEntries(text, 0) != (counted == 0 ? 0 : 1))
    FuzzFailure("the count does not stop past its limit");
  std::vector<ClientDataEntry> entries;
  try {
    ReadBulkRegistrationRequest(ParseJSON(data, data + size), entries);
  } catch (const DebuggableException&) {
    return 0;  // not a bulk document: refused with the reader's exception
  }
  if (counted < entries.size()) FuzzFailure("the count before parsing missed entries");
  // The plug-in bounds a document by the values its counted entries hold:
  // what a relay writes for entries of no more pairs than a registration
  // carries always passes.
  const CopiedUString<UTF8> written = WriteBulkRegistrationRequest(entries);
  bool fits = true;
  for (const ClientDataEntry& entry : entries)
    fits = fits && entry.Headers.size() + entry.Query.size() <= MaxBulkEntryPairs;
  if (fits) {
    const std::uint64_t writtenEntries = CountBulkRegistrationEntries(written.Ref(), ~std::uint64_t{0});
    try {
      (void)ParseJSON(written.Ref(), MaxBulkRegistrationValues(writtenEntries));
    } catch (const JSONTooManyValues&) {
      FuzzFailure("a written document fails the value bound of its entries");
    }
  }
  std::vector<ClientDataEntry> again;
  ReadBulkRegistrationRequest(ParseJSON(written.Ref()), again);
  if (again.size() != entries.size()) FuzzFailure("the written document has another number of entries");
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (again[i].Headers != entries[i].Headers || again[i].Query != entries[i].Query)
      FuzzFailure("an entry does not survive the written document");

  for (const ClientDataEntry& entry : entries) {
    URLQueryBuilder query;
    for (const auto& [name, value] : entry.Query)
      query.AddParameter(query.EncodeText(MakeRef(name)).Ref(), query.EncodeText(MakeRef(value)).Ref());
    HTTPHeaderMap headers;
    try {
      for (const auto& [name, value] : entry.Headers) headers.Add(MakeRef(name), MakeRef(value));
    } catch (const ExceptionPL&) {
      continue;  // past the header size limit: the request is refused
    }
    const RegistrationRequest r = ParseRegistrationRequest(query.Text(), headers);
    ClientDataEntry forwarded;
    BuildBulkRegistrationEntry(r, forwarded, headers);
    if (forwarded.Query.count("RequestType") != 1 || forwarded.Query.count("Body") != 1)
      FuzzFailure("a forwarded entry lacks its request type or computer ID");
  }
  return 0;
}
