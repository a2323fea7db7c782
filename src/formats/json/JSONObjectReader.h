#pragma once
// JSONObjectReader: reads named members of one JSON object with the relay's
// notification rules, on top of the typed readers of JSONValue.h.
//
//   JSONObjectReader object(document);
//   std::uint32_t id = 0;
//   object.GetInt32(MakeRef("queryId"), id);                    // required
//   object.GetString(MakeRef("comment"), text, /*required=*/false);
//
// A value that is not an object raises JSONTypeMismatch ("object"); an absent
// required member NoSuchJSONValue with its name (an absent optional one leaves
// the output as it was); a member of another JSON type
// JSONValueFieldTypeMismatch with the expected type and the member's name.
#include <cstdint>

#include "formats/json/JSONValue.h"
#include "foundation/numbers/ManyVersion.h"

class JSONWriter;

// A version as notification bodies carry it: every run of decimal digits is
// the next component and any other character separates ("1.0.3" and "1,0,3"
// are the same version); components past the 128th are dropped and a
// numeral above 4294967295 counts as 4294967295. Never throws.
ManyVersion ManyVersionFromText(UStringRef<UTF8> text);
// The significant components joined by ',' as a JSON string ("" for zero).
void WriteManyVersionText(JSONWriter& writer, const ManyVersion& version);
// A JSON string read by ManyVersionFromText; JSONTypeMismatch ("string")
// for any other value.
void ReadManyVersionValue(const SharingPtr<JSONValue>& value, ManyVersion& out);

class JSONObjectReader {
 public:
  explicit JSONObjectReader(const SharingPtr<JSONValue>& value) : value_(value) {}

  // A JSON integer of 0 to 4294967295; NumeralTooLarge for a negative or a
  // larger one ("number" type mismatch for a float, or an integer of 2^63 or
  // more).
  void GetInt32(UStringRef<UTF8> name, std::uint32_t& out, bool required = true) const {
    JSONValueRef(value_).GetRequiredMember(name, out, required);
  }
  // A JSON integer of 0 to 9223372036854775807; NumeralTooLarge for a
  // negative one.
  void GetUInt64(UStringRef<UTF8> name, std::uint64_t& out, bool required = true) const {
    JSONValueRef(value_).GetRequiredMember(name, out, required);
  }
  // A JSON string holding a version (ManyVersionFromText).
  void GetManyVersion(UStringRef<UTF8> name, ManyVersion& out, bool required = true) const {
    CopiedUString<UTF8> text;
    const JSONObject& object = AsJSONObject(value_);
    if (!object.Find(name)) {
      if (required) throw NoSuchJSONValue(name);
      return;
    }
    JSONValueRef(value_).GetRequiredMember(name, text);
    out = ManyVersionFromText(text.Ref());
  }
  // A JSON string.
  void GetString(UStringRef<UTF8> name, CopiedUString<UTF8>& out, bool required = true) const {
    JSONValueRef(value_).GetRequiredMember(name, out, required);
  }

 private:
  const SharingPtr<JSONValue>& value_;
};
