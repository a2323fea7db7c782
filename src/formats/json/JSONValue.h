#pragma once
// JSON value trees and their typed readers.
//
// A parsed document (ParseJSON, JSONParser.h) is a tree of JSONValue objects,
// each held through SharingPtr<JSONValue>. Consumers read typed values out of
// it by member name; every reader throws on a missing or mistyped member, so
// a document of the wrong shape never yields a half-filled default silently.
//
//   SharingPtr<JSONValue> doc = ParseJSON(bytes);
//   CopiedUString<UTF8> name;
//   std::uint32_t port = 0;
//   JSONValueRef(doc).GetRequiredMember(MakeRef("name"), name);
//   JSONValueRef(doc).GetRequiredMember(MakeRef("port"), port, /*required=*/false);
//
// A record type joins the readers by giving itself a member
// `void ReadJSONMembers(JSONValueRef object)` that reads its fields with
// GetRequiredMember; records may then be read as members, optionals and
// vector elements like any other output.
//
// Caveat: numbers read as integers must be integers of the document: 1.5 is
// no integer, and a value above 9223372036854775807 is a JSONUnsignedInteger,
// which the integer readers refuse.
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/containers/DuplicatingPtr.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/containers/SharingPtr.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"

class JSONValueVisitor;
class JSONString;
class JSONInteger;
class JSONUnsignedInteger;
class JSONFloat;
class JSONBool;
class JSONNull;
class JSONObject;
class JSONArray;

// A value is not changed after its tree is complete; AddValue and AddPair
// serve only to build trees.
class JSONValue {
 public:
  virtual ~JSONValue() = default;
  virtual void Accept(JSONValueVisitor& visitor) const = 0;
  virtual bool IsNull() const { return false; }
  virtual bool IsObject() const { return false; }
  virtual bool IsArray() const { return false; }
  // Appends to an array; CannotAddJSONValue for any other value.
  virtual void AddValue(SharingPtr<JSONValue> value);
  // Adds or replaces an object member; CannotAddJSONPair for any other value.
  virtual void AddPair(CopiedUString<UTF8> key, SharingPtr<JSONValue> value);
};

class JSONValueVisitor {
 public:
  virtual ~JSONValueVisitor() = default;
  virtual void VisitString(const JSONString&) {}
  virtual void VisitInteger(const JSONInteger&) {}
  virtual void VisitUnsignedInteger(const JSONUnsignedInteger&) {}
  virtual void VisitFloat(const JSONFloat&) {}
  virtual void VisitBool(const JSONBool&) {}
  virtual void VisitNull(const JSONNull&) {}
  virtual void VisitArray(const JSONArray&) {}
  virtual void VisitObject(const JSONObject&) {}
};

class JSONString final : public JSONValue {
 public:
  explicit JSONString(UStringRef<UTF8> text) : text_(text) {}
  // Takes the text's storage over, without a copy.
  explicit JSONString(CopiedUString<UTF8>&& text) : text_(std::move(text)) {}
  void Accept(JSONValueVisitor& v) const override { v.VisitString(*this); }
  UStringRef<UTF8> Text() const { return text_.Ref(); }

 private:
  CopiedUString<UTF8> text_;
};

class JSONInteger final : public JSONValue {
 public:
  explicit JSONInteger(std::int64_t value) : value_(value) {}
  void Accept(JSONValueVisitor& v) const override { v.VisitInteger(*this); }
  std::int64_t Value() const { return value_; }

 private:
  std::int64_t value_;
};

// Made by the parser only for integers above 9223372036854775807.
class JSONUnsignedInteger final : public JSONValue {
 public:
  explicit JSONUnsignedInteger(std::uint64_t value) : value_(value) {}
  void Accept(JSONValueVisitor& v) const override { v.VisitUnsignedInteger(*this); }
  std::uint64_t Value() const { return value_; }

 private:
  std::uint64_t value_;
};

// Parsed numbers carry double precision, widened.
class JSONFloat final : public JSONValue {
 public:
  explicit JSONFloat(long double value) : value_(value) {}
  void Accept(JSONValueVisitor& v) const override { v.VisitFloat(*this); }
  long double Value() const { return value_; }

 private:
  long double value_;
};

class JSONBool final : public JSONValue {
 public:
  explicit JSONBool(bool value) : value_(value) {}
  void Accept(JSONValueVisitor& v) const override { v.VisitBool(*this); }
  bool Value() const { return value_; }

 private:
  bool value_;
};

class JSONNull final : public JSONValue {
 public:
  void Accept(JSONValueVisitor& v) const override { v.VisitNull(*this); }
  bool IsNull() const override { return true; }
};

// Unsigned byte-wise order of UTF-8 keys; a proper prefix sorts first.
struct JSONKeyLess {
  bool operator()(const CopiedUString<UTF8>& a, const CopiedUString<UTF8>& b) const;
};

// Members are unique and ordered by key bytes; the document's order is not kept.
class JSONObject final : public JSONValue {
 public:
  using Members = std::map<CopiedUString<UTF8>, SharingPtr<JSONValue>, JSONKeyLess>;

  void Accept(JSONValueVisitor& v) const override { v.VisitObject(*this); }
  bool IsObject() const override { return true; }
  // The last value given for a key wins.
  void AddPair(CopiedUString<UTF8> key, SharingPtr<JSONValue> value) override;
  // The member whose key is byte-wise equal to key, or null.
  const SharingPtr<JSONValue>* Find(UStringRef<UTF8> key) const;
  const Members& GetMembers() const { return members_; }

 private:
  Members members_;
};

class JSONArray final : public JSONValue {
 public:
  void Accept(JSONValueVisitor& v) const override { v.VisitArray(*this); }
  bool IsArray() const override { return true; }
  void AddValue(SharingPtr<JSONValue> value) override;
  const std::vector<SharingPtr<JSONValue>>& Elements() const { return elements_; }

 private:
  std::vector<SharingPtr<JSONValue>> elements_;
};

// --- Exceptions -------------------------------------------------------------

// A value is not of the class a reader needs. The expected type name is one
// of "string", "number", "bool", "object", "array".
class JSONTypeMismatch : public DebuggableException {
 public:
  explicit JSONTypeMismatch(UStringRef<UTF8> expected_type) : expected_type_(expected_type) {}
  UStringRef<UTF8> ExpectedType() const { return expected_type_.Ref(); }
  // "Invalid JSON: Invalid required value type, expected type: "<type>"".
  virtual CopiedUString<UTF8> Message() const;

 private:
  CopiedUString<UTF8> expected_type_;
};

// A value read as an array is none, or one of its elements is mistyped.
class JSONArrayElementTypeMismatch : public JSONTypeMismatch {
 public:
  using JSONTypeMismatch::JSONTypeMismatch;
};

// A member read by name is mistyped; the key is that of the innermost member.
class JSONValueFieldTypeMismatch : public JSONTypeMismatch {
 public:
  JSONValueFieldTypeMismatch(UStringRef<UTF8> expected_type, UStringRef<UTF8> key)
      : JSONTypeMismatch(expected_type), key_(key) {}
  UStringRef<UTF8> Key() const { return key_.Ref(); }
  // The base message, then " for "<key>" key.".
  CopiedUString<UTF8> Message() const override;

 private:
  CopiedUString<UTF8> key_;
};

// A required member is absent.
class NoSuchJSONValue : public DebuggableException {
 public:
  explicit NoSuchJSONValue(UStringRef<UTF8> key) : key_(key) {}
  UStringRef<UTF8> Key() const { return key_.Ref(); }

 private:
  CopiedUString<UTF8> key_;
};

VLT_DECLARE_EXCEPTION(CannotAddJSONValue, DebuggableException);
VLT_DECLARE_EXCEPTION(CannotAddJSONPair, DebuggableException);
VLT_DECLARE_EXCEPTION(UnknownJSONType, DebuggableException);

// --- Casts and readers ------------------------------------------------------

// The value as the named class; JSONTypeMismatch ("object", "array",
// "number") for another class or an empty pointer.
const JSONObject& AsJSONObject(const SharingPtr<JSONValue>& value);
const JSONArray& AsJSONArray(const SharingPtr<JSONValue>& value);
const JSONInteger& AsJSONInteger(const SharingPtr<JSONValue>& value);

// One reader per kind of output. Integers must be JSONInteger values; the
// unsigned readers throw NumeralTooLarge outside their range, negative values
// included.
void ReadJSONValue(const SharingPtr<JSONValue>& value, CopiedUString<UTF8>& out);
void ReadJSONValue(const SharingPtr<JSONValue>& value, std::int64_t& out);
// Throws NumeralTooLarge outside -2147483648 to 2147483647 rather than
// keeping the low 32 bits of a larger value.
void ReadJSONValue(const SharingPtr<JSONValue>& value, std::int32_t& out);
void ReadJSONValue(const SharingPtr<JSONValue>& value, std::uint32_t& out);
void ReadJSONValue(const SharingPtr<JSONValue>& value, std::uint64_t& out);
void ReadJSONValue(const SharingPtr<JSONValue>& value, bool& out);
// Caveat: any string becomes a path. Callers confine the location to the
// directory they expect before using it.
void ReadJSONValue(const SharingPtr<JSONValue>& value, FileLocation& out);

void GetJSONString(const SharingPtr<JSONValue>& value, CopiedUString<UTF8>& out);
void AsJSONString(const SharingPtr<JSONValue>& value, CopiedUString<UTF8>& out);

class JSONValueRef;

// A record: an object whose members the record reads itself.
template <class R>
concept JSONRecord = requires(R& record, const JSONValueRef& object) { record.ReadJSONMembers(object); };

template <JSONRecord R>
void ReadJSONValue(const SharingPtr<JSONValue>& value, R& out);

// null empties out; any other value is read into a new default object, which
// out keeps even when that read fails.
template <class T>
void ReadJSONValue(const SharingPtr<JSONValue>& value, DuplicatingPtr<T>& out) {
  if (value.Get() && value->IsNull()) {
    out.Reset();
    return;
  }
  out.Reset(new T());
  ReadJSONValue(value, *out);
}

// Each element in order into a new default object appended to out; elements
// read before a failing one stay in out.
template <class T>
void ReadJSONValue(const SharingPtr<JSONValue>& value, std::vector<T>& out) {
  if (!value.Get() || !value->IsArray()) throw JSONArrayElementTypeMismatch(MakeRef("array"));
  const auto& array = static_cast<const JSONArray&>(*value);
  for (const SharingPtr<JSONValue>& element : array.Elements()) {
    T item{};
    try {
      ReadJSONValue(element, item);
    } catch (const JSONValueFieldTypeMismatch&) {
      throw;
    } catch (const JSONArrayElementTypeMismatch&) {
      throw;
    } catch (const JSONTypeMismatch& e) {
      throw JSONArrayElementTypeMismatch(e.ExpectedType());
    }
    out.push_back(std::move(item));
  }
}

// Accessor view of a value: a non-owning reference to its holder.
class JSONValueRef {
 public:
  explicit JSONValueRef(const SharingPtr<JSONValue>& value) : value_(value) {}

  const JSONObject& AsObject() const { return AsJSONObject(value_); }
  void GetString(CopiedUString<UTF8>& out) const { ReadJSONValue(value_, out); }

  // Reads the member named key into out with the reader of out's kind. The
  // value must be an object (JSONTypeMismatch "object" otherwise). An absent
  // member throws NoSuchJSONValue when required, and leaves out untouched
  // otherwise. A mistyped member throws JSONValueFieldTypeMismatch naming the
  // innermost key concerned.
  template <class T>
  void GetRequiredMember(UStringRef<UTF8> key, T& out, bool required = true) const {
    const JSONObject& object = AsJSONObject(value_);
    const SharingPtr<JSONValue>* member = object.Find(key);
    if (!member) {
      if (required) throw NoSuchJSONValue(key);
      return;
    }
    try {
      ReadJSONValue(*member, out);
    } catch (const JSONArrayElementTypeMismatch& e) {
      throw JSONValueFieldTypeMismatch(e.ExpectedType(), key);
    } catch (const JSONValueFieldTypeMismatch&) {
      throw;
    } catch (const JSONTypeMismatch& e) {
      throw JSONValueFieldTypeMismatch(e.ExpectedType(), key);
    }
  }

  const SharingPtr<JSONValue>& Value() const { return value_; }

 private:
  const SharingPtr<JSONValue>& value_;
};

template <JSONRecord R>
void ReadJSONValue(const SharingPtr<JSONValue>& value, R& out) {
  AsJSONObject(value);
  out.ReadJSONMembers(JSONValueRef(value));
}

// A deep copy; an empty pointer gives an empty pointer.
[[nodiscard]] SharingPtr<JSONValue> CloneJSONValue(const SharingPtr<JSONValue>& value);
