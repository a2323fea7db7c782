#include "formats/json/JSONValue.h"

#include <cstring>
#include <string_view>

namespace {

UStringRef<UTF8> Literal(std::string_view s) { return MakeRef(s); }

template <class T>
const T* ValueAs(const SharingPtr<JSONValue>& value) {
  return dynamic_cast<const T*>(value.Get());
}

const JSONString& RequireString(const SharingPtr<JSONValue>& value) {
  const JSONString* s = ValueAs<JSONString>(value);
  if (!s) throw JSONTypeMismatch(Literal("string"));
  return *s;
}

const JSONBool& RequireBool(const SharingPtr<JSONValue>& value) {
  const JSONBool* b = ValueAs<JSONBool>(value);
  if (!b) throw JSONTypeMismatch(Literal("bool"));
  return *b;
}

}  // namespace

void JSONValue::AddValue(SharingPtr<JSONValue>) { throw CannotAddJSONValue(); }

void JSONValue::AddPair(CopiedUString<UTF8>, SharingPtr<JSONValue>) { throw CannotAddJSONPair(); }

bool JSONKeyLess::operator()(const CopiedUString<UTF8>& a, const CopiedUString<UTF8>& b) const {
  const std::uint64_t n = a.Length() < b.Length() ? a.Length() : b.Length();
  if (n != 0) {
    const int c = std::memcmp(a.Begin(), b.Begin(), n);
    if (c != 0) return c < 0;
  }
  return a.Length() < b.Length();
}

void JSONObject::AddPair(CopiedUString<UTF8> key, SharingPtr<JSONValue> value) {
  members_.insert_or_assign(std::move(key), std::move(value));
}

const SharingPtr<JSONValue>* JSONObject::Find(UStringRef<UTF8> key) const {
  const auto it = members_.find(CopiedUString<UTF8>(key));
  return it == members_.end() ? nullptr : &it->second;
}

void JSONArray::AddValue(SharingPtr<JSONValue> value) { elements_.push_back(std::move(value)); }

CopiedUString<UTF8> JSONTypeMismatch::Message() const {
  CopiedUString<UTF8> message(Literal("Invalid JSON: "));
  if (expected_type_.IsEmpty()) {
    message.AppendText(Literal("Malformed JSON - JSONTypeMismatch"));
    return message;
  }
  message.AppendText(Literal("Invalid required value type, expected type: \""));
  message.AppendText(expected_type_.Ref());
  message.AppendText(static_cast<std::uint8_t>('"'));
  return message;
}

CopiedUString<UTF8> JSONValueFieldTypeMismatch::Message() const {
  CopiedUString<UTF8> message = JSONTypeMismatch::Message();
  if (ExpectedType().IsEmpty()) return message;
  message.AppendText(Literal(" for \""));
  message.AppendText(key_.Ref());
  message.AppendText(Literal("\" key."));
  return message;
}

const JSONObject& AsJSONObject(const SharingPtr<JSONValue>& value) {
  const JSONObject* o = ValueAs<JSONObject>(value);
  if (!o) throw JSONTypeMismatch(Literal("object"));
  return *o;
}

const JSONArray& AsJSONArray(const SharingPtr<JSONValue>& value) {
  const JSONArray* a = ValueAs<JSONArray>(value);
  if (!a) throw JSONTypeMismatch(Literal("array"));
  return *a;
}

const JSONInteger& AsJSONInteger(const SharingPtr<JSONValue>& value) {
  const JSONInteger* i = ValueAs<JSONInteger>(value);
  if (!i) throw JSONTypeMismatch(Literal("number"));
  return *i;
}

void ReadJSONValue(const SharingPtr<JSONValue>& value, CopiedUString<UTF8>& out) {
  out.Assign(RequireString(value).Text());
}

void ReadJSONValue(const SharingPtr<JSONValue>& value, std::int64_t& out) { out = AsJSONInteger(value).Value(); }

void ReadJSONValue(const SharingPtr<JSONValue>& value, std::int32_t& out) {
  const std::int64_t v = AsJSONInteger(value).Value();
  if (v < INT32_MIN || v > INT32_MAX) throw NumeralTooLarge();
  out = static_cast<std::int32_t>(v);
}

void ReadJSONValue(const SharingPtr<JSONValue>& value, std::uint32_t& out) {
  const std::int64_t v = AsJSONInteger(value).Value();
  if (v < 0 || v > static_cast<std::int64_t>(UINT32_MAX)) throw NumeralTooLarge();
  out = static_cast<std::uint32_t>(v);
}

void ReadJSONValue(const SharingPtr<JSONValue>& value, std::uint64_t& out) {
  const std::int64_t v = AsJSONInteger(value).Value();
  if (v < 0) throw NumeralTooLarge();
  out = static_cast<std::uint64_t>(v);
}

void ReadJSONValue(const SharingPtr<JSONValue>& value, bool& out) { out = RequireBool(value).Value(); }

void ReadJSONValue(const SharingPtr<JSONValue>& value, FileLocation& out) {
  out = FileLocation(RequireString(value).Text());
}

void GetJSONString(const SharingPtr<JSONValue>& value, CopiedUString<UTF8>& out) { ReadJSONValue(value, out); }

void AsJSONString(const SharingPtr<JSONValue>& value, CopiedUString<UTF8>& out) { ReadJSONValue(value, out); }

namespace {

class Cloner : public JSONValueVisitor {
 public:
  SharingPtr<JSONValue> result;

  void VisitString(const JSONString& v) override { result = SharingPtr<JSONValue>(new JSONString(v.Text())); }
  void VisitInteger(const JSONInteger& v) override { result = SharingPtr<JSONValue>(new JSONInteger(v.Value())); }
  void VisitUnsignedInteger(const JSONUnsignedInteger& v) override {
    result = SharingPtr<JSONValue>(new JSONUnsignedInteger(v.Value()));
  }
  void VisitFloat(const JSONFloat& v) override { result = SharingPtr<JSONValue>(new JSONFloat(v.Value())); }
  void VisitBool(const JSONBool& v) override { result = SharingPtr<JSONValue>(new JSONBool(v.Value())); }
  void VisitNull(const JSONNull&) override { result = SharingPtr<JSONValue>(new JSONNull()); }
  void VisitArray(const JSONArray& v) override {
    SharingPtr<JSONValue> copy(new JSONArray());
    for (const SharingPtr<JSONValue>& element : v.Elements()) copy->AddValue(CloneJSONValue(element));
    result = copy;
  }
  void VisitObject(const JSONObject& v) override {
    SharingPtr<JSONValue> copy(new JSONObject());
    for (const auto& [key, member] : v.GetMembers()) copy->AddPair(key, CloneJSONValue(member));
    result = copy;
  }
};

}  // namespace

SharingPtr<JSONValue> CloneJSONValue(const SharingPtr<JSONValue>& value) {
  if (!value.Get()) return SharingPtr<JSONValue>();
  Cloner cloner;
  value->Accept(cloner);
  if (!cloner.result.Get()) throw UnknownJSONType();
  return cloner.result;
}
