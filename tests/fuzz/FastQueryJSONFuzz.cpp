// Fast queries as the parent's notifications carry them: a query that reads
// writes back to JSON that reads to the same query, and its list of targets
// is always written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/json/JSONParser.h"
#include "formats/json/JSONWriter.h"
#include "forwarding/queries/FastQueryStore.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/TextReceivers.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FastQuery query;
  try {
    query = ReadFastQuery(ParseJSON(data, data + size));
  } catch (const DebuggableException&) {
    return 0;
  }
  if (!query.targetIds) FuzzFailure("a query read without a list of targets");
  CopiedUString<UTF8> text;
  UStringReceiver<CopiedUString<UTF8>> out(text);
  JSONWriter writer(out);
  writer.Begin();
  WriteFastQuery(writer, query);
  writer.End();
  FastQuery again;
  try {
    again = ReadFastQuery(ParseJSON(text.Ref()));
  } catch (const DebuggableException&) {
    FuzzFailure("a written query does not read back");
  }
  if (again.queryId != query.queryId || again.operatorId != query.operatorId || again.targetIds != query.targetIds ||
      AsStringView(again.queryBody.Ref()) != AsStringView(query.queryBody.Ref())) {
    FuzzFailure("a written query reads back differently");
  }
  return 0;
}
