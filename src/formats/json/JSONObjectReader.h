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

class JSONObjectReader {
 public:
  explicit JSONObjectReader(const SharingPtr<JSONValue>& value) : value_(value) {}

  // A JSON integer of 0 to 4294967295; NumeralTooLarge for a negative or a
  // larger one ("number" type mismatch for a float, or an integer of 2^63 or
  // more).
  void GetInt32(UStringRef<UTF8> name, std::uint32_t& out, bool required = true) const {
    JSONValueRef(value_).GetRequiredMember(name, out, required);
  }
  // A JSON string.
  void GetString(UStringRef<UTF8> name, CopiedUString<UTF8>& out, bool required = true) const {
    JSONValueRef(value_).GetRequiredMember(name, out, required);
  }

 private:
  const SharingPtr<JSONValue>& value_;
};
