/*
 * Writes and reads the two JSON texts of a bulk registration, and bounds the number of entries in
 * a request text before it is parsed. Reading goes through small structs that mirror the JSON
 * objects; their pairs are then copied into name-ordered maps, so repeated names collapse and a
 * rewritten document lists its names in byte order. Writing streams the same shape straight into
 * the returned text. No state is kept between calls.
 */
#include "registration/BulkRegistrationDocuments.h"

#include <map>
#include <string>

#include "foundation/text/TextReceivers.h"
#include "formats/json/JSONValue.h"
#include "formats/json/JSONWriter.h"

namespace {

using TextMap = std::map<std::string, std::string>;

// {"first": name, "second": value}: both members required, both strings.
struct NamedValue {
  CopiedUString<UTF8> first;
  CopiedUString<UTF8> second;
  void ReadJSONMembers(const JSONValueRef& object) {
    object.GetRequiredMember(MakeRef("first"), first);
    object.GetRequiredMember(MakeRef("second"), second);
  }
};

// One element of "clientData" as the text has it, repeated names included. Both arrays are
// required, so an entry without headers still needs an empty "headers" array, which WritePairs
// produces for an empty map.
struct EntryDocument {
  std::vector<NamedValue> headers;
  std::vector<NamedValue> query;
  void ReadJSONMembers(const JSONValueRef& object) {
    object.GetRequiredMember(MakeRef("headers"), headers);
    object.GetRequiredMember(MakeRef("query"), query);
  }
};

// The first pair of a name wins: later ones are dropped.
void Fill(TextMap& map, const std::vector<NamedValue>& pairs) {
  // emplace leaves an existing key alone; assigning through operator[] would let the last pair win
  // instead.
  for (const NamedValue& pair : pairs)
    map.emplace(std::string(AsStringView(pair.first.Ref())), std::string(AsStringView(pair.second.Ref())));
}

void WritePairs(JSONWriter& writer, const char* key, const TextMap& map) {
  writer.WriteKey(MakeRef(key));
  writer.BeginArray();
  for (const auto& [name, value] : map) {
    writer.BeginObject();
    writer.WriteKey(MakeRef("first"));
    writer.WriteString(MakeRef(name));
    writer.WriteKey(MakeRef("second"));
    writer.WriteString(MakeRef(value));
    writer.EndObject();
  }
  writer.EndArray();
}

}  // namespace

std::uint64_t CountBulkRegistrationEntries(UStringRef<UTF8> text, std::uint64_t stopAbove) {
  std::uint64_t count = 0;
  std::uint64_t depth = 0;        // containers open around the current byte
  bool levelTwoIsArray = false;   // the container opened at depth 2
  bool rootIsObject = false;
  bool inString = false;
  const std::uint64_t n = text.Length();
  for (std::uint64_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(text[i]);
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped byte cannot end the string
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        if (depth == 0) rootIsObject = c == '{';
        if (depth == 1) levelTwoIsArray = c == '[';
        // ++count stands behind the other conditions, so it runs for entry objects only. In
        // {"clientData":[{"headers":[{ the brace at depth 2 counts, the one at depth 4 does not.
        // With stopAbove 2, the third entry returns 3 at once.
        if (depth == 2 && c == '{' && rootIsObject && levelTwoIsArray && ++count > stopAbove) return count;
        ++depth;
        break;
      case '}':
      case ']':
        // A surplus closing bracket leaves the depth at 0; the unsigned counter would otherwise
        // wrap to a huge value and no later entry would be counted.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return count;
}

CopiedUString<UTF8> WriteBulkRegistrationRequest(const std::vector<ClientDataEntry>& entries) {
  CopiedUString<UTF8> text;
  UStringReceiver<CopiedUString<UTF8>> out(text);
  JSONWriter writer(out);
  writer.Begin();
  writer.BeginObject();
  writer.WriteKey(MakeRef("clientData"));
  writer.BeginArray();
  for (const ClientDataEntry& entry : entries) {
    writer.BeginObject();
    WritePairs(writer, "headers", entry.Headers);
    WritePairs(writer, "query", entry.Query);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  writer.End();
  return text;
}

void ReadBulkRegistrationRequest(const SharingPtr<JSONValue>& document, std::vector<ClientDataEntry>& entries) {
  std::vector<EntryDocument> read;
  // A document of the wrong shape throws here, before anything is appended to entries.
  JSONValueRef(document).GetRequiredMember(MakeRef("clientData"), read);
  entries.reserve(entries.size() + read.size());
  for (const EntryDocument& element : read) {
    ClientDataEntry entry;
    Fill(entry.Headers, element.headers);
    Fill(entry.Query, element.query);
    entries.push_back(std::move(entry));
  }
}

CopiedUString<UTF8> WriteBulkRegistrationAnswer(const std::vector<CopiedUString<UTF8>>& texts) {
  CopiedUString<UTF8> text;
  UStringReceiver<CopiedUString<UTF8>> out(text);
  JSONWriter writer(out);
  writer.Begin();
  writer.BeginObject();
  writer.WriteKey(MakeRef("bodies"));
  writer.BeginArray();
  // The texts carry no mark of their entry: position alone ties an answer to its registration, so
  // the order must be kept.
  for (const CopiedUString<UTF8>& body : texts) writer.WriteString(body.Ref());
  writer.EndArray();
  writer.EndObject();
  writer.End();
  return text;
}

void ReadBulkRegistrationAnswer(const SharingPtr<JSONValue>& document, std::vector<CopiedUString<UTF8>>& texts) {
  JSONValueRef(document).GetRequiredMember(MakeRef("bodies"), texts);
}
