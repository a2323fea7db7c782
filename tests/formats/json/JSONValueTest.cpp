/*
 * Exercises typed reads from parsed JSON trees, deep copies of those trees, and the exceptions
 * raised when a value has the wrong kind. A reader test parses a literal into a SharingPtr tree,
 * wraps it in a JSONValueRef and calls GetRequiredMember, where the type of the output variable
 * decides what is accepted. Failure turns the thrown class and its payload into one string, so a
 * single comparison checks both. The value tests work on the tree directly, through the AsJSON
 * casts and dynamic_cast.
 */
#include "formats/json/JSONValue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/json/JSONParser.h"

namespace json_value_test {

namespace {

using Text = UStringRef<UTF8>;

// Returns an owning copy, so the result stays valid after a temporary exception or string it was
// taken from is gone.
std::string S(Text t) { return std::string(AsStringView(t)); }
std::string S(const CopiedUString<UTF8>& t) { return S(t.Ref()); }

// Callers often pass a temporary string that dies with the statement, so the tests rely on the
// tree not pointing into the source text.
SharingPtr<JSONValue> Parse(const std::string& text) { return ParseJSON(MakeRef(text)); }

// Stands for a user-defined type: the readers fill it from a JSON object by calling its
// ReadJSONMembers.
struct Item {
  std::int64_t id = 0;
  CopiedUString<UTF8> name;
  // The order matters for failures: id is read first, so {"id":"x"} or an object without id throws
  // before name is looked up.
  void ReadJSONMembers(const JSONValueRef& object) {
    object.GetRequiredMember(MakeRef("id"), id);
    // Passing false makes name optional, so {"id":1} reads without an exception and leaves name as
    // constructed.
    object.GetRequiredMember(MakeRef("name"), name, false);
  }
};

// Runs a read and reports the exception as "Class:Message" (or "none").
template <class F>
std::string Failure(F read) {
  // Handlers are tried in the order written, so the field and element mismatches stand before the
  // plain JSONTypeMismatch. A handler for a base class placed first would also take its derived
  // classes and lose their tag. An exception of a class not listed here leaves the function and
  // fails the test.
  try {
    read();
    return "none";
  } catch (const JSONValueFieldTypeMismatch& e) {
    return "field:" + S(e.Message());
  } catch (const JSONArrayElementTypeMismatch& e) {
    return "element:" + S(e.Message());
  } catch (const JSONTypeMismatch& e) {
    return "type:" + S(e.Message());
  } catch (const NoSuchJSONValue& e) {
    return "missing:" + S(e.Key());
  } catch (const NumeralTooLarge&) {
    return "too large";
  }
}

// The numbers sit on type limits: big is 2^63, one above INT64_MAX; u is 2^32, one above max32;
// neg32 is INT32_MIN; over32 is one above INT32_MAX. In arr the first element is a valid Item and
// the second has a string as its id.
const std::string kDoc =
    "{\"s\":\"text\",\"i\":-1,\"big\":9223372036854775808,\"f\":1.5,\"b\":true,\"z\":null,"
    "\"u\":4294967296,\"arr\":[{\"id\":1},{\"id\":\"x\"}],\"list\":[1,2],\"o\":{\"in\":{\"deep\":\"x\"}},"
    "\"max32\":4294967295,\"neg32\":-2147483648,\"over32\":2147483648}";

TEST(JSONReaders, MistypedMembersNameTheirKeyAndExpectedType) {
  const SharingPtr<JSONValue> doc = Parse(kDoc);
  const JSONValueRef ref(doc);
  std::int64_t i64 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  bool flag = false;
  CopiedUString<UTF8> text;
  std::vector<Item> items;
  std::vector<std::int64_t> numbers;
  Item item;

  const std::string number = "Invalid JSON: Invalid required value type, expected type: \"number\"";
  // 2^63 does not fit an int64_t, yet this reader reports a wrong type, unlike the narrower
  // readers below, which report "too large".
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("big"), i64); }), "field:" + number + " for \"big\" key.");
  // 1.5 is refused rather than cut to 1.
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("f"), i64); }), "field:" + number + " for \"f\" key.");
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("z"), text); }),
            "field:Invalid JSON: Invalid required value type, expected type: \"string\" for \"z\" key.");
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("s"), flag); }),
            "field:Invalid JSON: Invalid required value type, expected type: \"bool\" for \"s\" key.");
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("s"), numbers); }),
            "field:Invalid JSON: Invalid required value type, expected type: \"array\" for \"s\" key.");
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("s"), item); }),
            "field:Invalid JSON: Invalid required value type, expected type: \"object\" for \"s\" key.");
  // The array itself is accepted, but its element 1 is not an object. Elements have no key of
  // their own, so the report names the array's key with the type expected of an element.
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("list"), items); }),
            "field:Invalid JSON: Invalid required value type, expected type: \"object\" for \"list\" key.");
  // The innermost key of a nested failure stays in the report.
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("arr"), items); }), "field:" + number + " for \"id\" key.");
  // The element completed before the failure stays in the vector, and the failing second one is
  // not added. ASSERT stops the test here because items[0] is read next.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, 1);
  // A missing nested member reports its own key, never a mismatch.
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("missing"), text); }), "missing:missing");
  // Reading members of a non-object is a plain type mismatch.
  const SharingPtr<JSONValue> array = Parse("[1]");
  // The value itself is at fault and not one of its members, so the message carries no key.
  EXPECT_EQ(Failure([&] { JSONValueRef(array).GetRequiredMember(MakeRef("a"), i64); }),
            "type:Invalid JSON: Invalid required value type, expected type: \"object\"");
  // Range checks of the narrow and unsigned readers.
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("i"), u32); }), "too large");
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("i"), u64); }), "too large");
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("u"), u32); }), "too large");
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("over32"), i32); }), "too large");
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("max32"), u32); }), "none");
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("neg32"), i32); }), "none");
  EXPECT_EQ(i32, INT32_MIN);
  EXPECT_EQ(Failure([&] { ref.GetRequiredMember(MakeRef("u"), u64); }), "none");
  EXPECT_EQ(u64, 4294967296u);
}

TEST(JSONReaders, OptionalAndAbsentMembers) {
  const SharingPtr<JSONValue> doc = Parse(kDoc);
  const JSONValueRef ref(doc);
  // Starts filled, so that "left alone" and "emptied" give different results below.
  DuplicatingPtr<CopiedUString<UTF8>> optional_text(new CopiedUString<UTF8>(MakeRef("kept")));
  // Absent and not required: the output is left as it was.
  ref.GetRequiredMember(MakeRef("absent"), optional_text, false);
  ASSERT_TRUE(optional_text.Get());
  EXPECT_EQ(S(*optional_text), "kept");
  // null empties an optional.
  ref.GetRequiredMember(MakeRef("z"), optional_text);
  EXPECT_FALSE(optional_text.Get());
  ref.GetRequiredMember(MakeRef("s"), optional_text);
  ASSERT_TRUE(optional_text.Get());
  EXPECT_EQ(S(*optional_text), "text");
  // A failed read keeps the fresh default object.
  DuplicatingPtr<std::int64_t> optional_number;
  EXPECT_THROW(ref.GetRequiredMember(MakeRef("s"), optional_number), JSONValueFieldTypeMismatch);
  ASSERT_TRUE(optional_number.Get());
  EXPECT_EQ(*optional_number, 0);

  std::vector<std::int64_t> numbers;
  ref.GetRequiredMember(MakeRef("list"), numbers);
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2}));
  Item nested;
  // The member "in" exists, but its object holds just "deep", so the exception comes from the
  // required id inside Item.
  EXPECT_THROW(JSONValueRef(*AsJSONObject(doc).Find(MakeRef("o"))).GetRequiredMember(MakeRef("in"), nested),
               NoSuchJSONValue);
}

TEST(JSONReaders, StringReadersAgree) {
  const SharingPtr<JSONValue> value = Parse("\"v\"");
  CopiedUString<UTF8> a, b, c;
  JSONValueRef(value).GetString(a);
  GetJSONString(value, b);
  AsJSONString(value, c);
  EXPECT_EQ(S(a), "v");
  EXPECT_EQ(S(b), "v");
  EXPECT_EQ(S(c), "v");
  FileLocation location(MakeRef("/"));
  // The text is taken as a location and not copied verbatim: the trailing slash is gone when it is
  // written out again.
  ReadJSONValue(Parse("\"/var/tmp/x/\""), location);
  EXPECT_EQ(AsStringView(location.ToText()), "/var/tmp/x");
  EXPECT_THROW(ReadJSONValue(Parse("1"), location), JSONTypeMismatch);
}

TEST(JSONTypeMismatch, MessageWithoutTypeName) {
  EXPECT_EQ(S(JSONTypeMismatch(MakeRef("")).Message()), "Invalid JSON: Malformed JSON - JSONTypeMismatch");
  EXPECT_EQ(S(JSONValueFieldTypeMismatch(MakeRef(""), MakeRef("k")).Message()),
            "Invalid JSON: Malformed JSON - JSONTypeMismatch");
  EXPECT_EQ(S(JSONArrayElementTypeMismatch(MakeRef("array")).Message()),
            "Invalid JSON: Invalid required value type, expected type: \"array\"");
}

TEST(JSONValues, ObjectsKeepOneMemberPerKeyInByteOrder) {
  const SharingPtr<JSONValue> doc = Parse("{\"ab\":1,\"a\":2,\"B\":3,\"a\":4,\"\\u00e9\":5}");
  const SharingPtr<JSONValue> copy = CloneJSONValue(doc);
  ASSERT_NE(copy.Get(), doc.Get());
  std::vector<std::string> keys;
  for (const auto& [key, value] : AsJSONObject(copy).GetMembers()) keys.push_back(S(key));
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "\xC3\xA9"}));
  EXPECT_EQ(AsJSONInteger(*AsJSONObject(copy).Find(MakeRef("a"))).Value(), 4);
  // The copy is deep: it shares no value with the source.
  EXPECT_NE(AsJSONObject(copy).Find(MakeRef("a"))->Get(), AsJSONObject(doc).Find(MakeRef("a"))->Get());
}

TEST(JSONValues, CloneKeepsEveryClassAndValue) {
  const SharingPtr<JSONValue> doc =
      Parse("[\"s\",-1,18446744073709551615,1.25,true,null,{\"k\":[]},[[]]]");
  const SharingPtr<JSONValue> copy = CloneJSONValue(doc);
  const auto& a = AsJSONArray(doc).Elements();
  const auto& b = AsJSONArray(copy).Elements();
  ASSERT_EQ(b.size(), a.size());
  // A dynamic_cast to a reference throws std::bad_cast on the wrong class, so each of these lines
  // checks the class of the copy as well as its value.
  EXPECT_EQ(S(dynamic_cast<const JSONString&>(*b[0]).Text()), "s");
  EXPECT_EQ(dynamic_cast<const JSONInteger&>(*b[1]).Value(), -1);
  EXPECT_EQ(dynamic_cast<const JSONUnsignedInteger&>(*b[2]).Value(), UINT64_MAX);
  EXPECT_EQ(dynamic_cast<const JSONFloat&>(*b[3]).Value(), 1.25L);
  EXPECT_TRUE(dynamic_cast<const JSONBool&>(*b[4]).Value());
  EXPECT_TRUE(b[5]->IsNull());
  EXPECT_TRUE(AsJSONArray(*AsJSONObject(b[6]).Find(MakeRef("k"))).Elements().empty());
  EXPECT_EQ(AsJSONArray(AsJSONArray(b[7]).Elements()[0]).Elements().size(), 0u);
  EXPECT_EQ(CloneJSONValue(SharingPtr<JSONValue>()).Get(), nullptr);
}

TEST(JSONValues, AddingToTheWrongKindOfValueThrows) {
  SharingPtr<JSONValue> array(new JSONArray());
  EXPECT_THROW(array->AddPair(CopiedUString<UTF8>(MakeRef("k")), SharingPtr<JSONValue>(new JSONNull())),
               CannotAddJSONPair);
  SharingPtr<JSONValue> object(new JSONObject());
  EXPECT_THROW(object->AddValue(SharingPtr<JSONValue>(new JSONNull())), CannotAddJSONValue);
  SharingPtr<JSONValue> scalar(new JSONBool(true));
  EXPECT_THROW(scalar->AddValue(SharingPtr<JSONValue>(new JSONNull())), CannotAddJSONValue);
  // A null pointer is reported as a type mismatch and is not dereferenced.
  EXPECT_THROW(AsJSONObject(SharingPtr<JSONValue>()), JSONTypeMismatch);
  EXPECT_THROW(AsJSONArray(object), JSONTypeMismatch);
  // The class decides, not the value: a JSONFloat holding a whole number is still no integer.
  EXPECT_THROW(AsJSONInteger(SharingPtr<JSONValue>(new JSONFloat(1))), JSONTypeMismatch);
}

}  // namespace

}  // namespace json_value_test
