/*
 * Feeds JSON text to JSONParser in chosen piece sizes and checks the events or the tree that come
 * out. Events turns the receiver calls into one string, while Parse builds a tree that SameTree
 * can compare with another. The parser is driven in a fixed order: SetReceiver, Begin, ReceiveText
 * for the pieces, then End, which is where a text that merely stops too early can be refused.
 * Further tests cover number kinds, the limits on nesting and value count, event sequences given
 * straight to JSONValueMaker, and reading from a file.
 */
#include "formats/json/JSONParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/json/JSONValue.h"
#include "platform/files/FileErrors.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::string;

// Records parse events as text; consecutive text pieces are joined so that
// the split of strings into pieces does not show.
class EventRecorder : public JSONReceiver {
 public:
  std::string events;

  void Begin() override { Add("begin"); }
  void End() override { Add("end"); }
  void BeginObject() override { Add("{"); }
  void EndObject() override { Add("}"); }
  void BeginArray() override { Add("["); }
  void EndArray() override { Add("]"); }
  void BeginKey() override { Add("key("); }
  // Appended without Add's leading space, so that a key reads as key(name) with its text tight
  // between the brackets.
  void EndKey() override { events += ")"; }
  void BeginString() override { Add("str("); }
  void EndString() override { events += ")"; }
  void ReceiveText(UStringRef<UTF8> piece) override {
    ++pieces;
    events += AsStringView(piece);
  }
  void ReceiveInteger(std::int64_t v) override { Add("i" + std::to_string(v)); }
  void ReceiveUnsignedInteger(std::uint64_t v) override { Add("u" + std::to_string(v)); }
  // The cast to double and the six decimals of std::to_string limit what the record can show:
  // 1.0e-400 reads the same as zero.
  void ReceiveFloat(long double v) override { Add("f" + std::to_string(static_cast<double>(v))); }
  void ReceiveBool(bool v) override { Add(v ? "true" : "false"); }
  void ReceiveNull() override { Add("null"); }

  int pieces = 0;

 private:
  void Add(const std::string& e) { events += " " + e; }
};

// Feeds text to a parser in pieces of the given size (0: all at once).
std::string Events(const Bytes& text, std::size_t piece) {
  EventRecorder recorder;
  JSONParser parser;
  parser.SetReceiver(recorder);
  parser.Begin();
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  // One more than the size is never zero, so the loop advances and a single round takes the whole
  // text. For an empty text the loop does not run and the parser sees just Begin and End.
  if (piece == 0) piece = text.size() + 1;
  while (p < end) {
    const std::size_t n = std::min<std::size_t>(piece, static_cast<std::size_t>(end - p));
    parser.ReceiveText(p, p + n);
    p += n;
  }
  // A bare number has no closing character, so a text such as 42 is known to be complete only at
  // this call.
  parser.End();
  return recorder.events;
}

SharingPtr<JSONValue> Parse(const Bytes& text) { return ParseJSON(MakeRef(text)); }

// Structural equality of two trees, with the exact class of each value.
bool SameTree(const SharingPtr<JSONValue>& a, const SharingPtr<JSONValue>& b) {
  // Two null pointers count as equal, a null and a value do not; past this line both can be
  // dereferenced.
  if (!a.Get() || !b.Get()) return !a.Get() && !b.Get();
  if (const auto* x = dynamic_cast<const JSONString*>(a.Get())) {
    const auto* y = dynamic_cast<const JSONString*>(b.Get());
    return y && x->Text() == y->Text();
  }
  // If b is of another class the cast gives null and the trees differ, so a signed 1 and an
  // unsigned 1 are not equal.
  if (const auto* x = dynamic_cast<const JSONInteger*>(a.Get())) {
    const auto* y = dynamic_cast<const JSONInteger*>(b.Get());
    return y && x->Value() == y->Value();
  }
  if (const auto* x = dynamic_cast<const JSONUnsignedInteger*>(a.Get())) {
    const auto* y = dynamic_cast<const JSONUnsignedInteger*>(b.Get());
    return y && x->Value() == y->Value();
  }
  if (const auto* x = dynamic_cast<const JSONFloat*>(a.Get())) {
    const auto* y = dynamic_cast<const JSONFloat*>(b.Get());
    return y && x->Value() == y->Value();
  }
  if (const auto* x = dynamic_cast<const JSONBool*>(a.Get())) {
    const auto* y = dynamic_cast<const JSONBool*>(b.Get());
    return y && x->Value() == y->Value();
  }
  if (a->IsNull()) return b->IsNull();
  if (const auto* x = dynamic_cast<const JSONArray*>(a.Get())) {
    const auto* y = dynamic_cast<const JSONArray*>(b.Get());
    if (!y || x->Elements().size() != y->Elements().size()) return false;
    for (std::size_t i = 0; i < x->Elements().size(); ++i) {
      if (!SameTree(x->Elements()[i], y->Elements()[i])) return false;
    }
    return true;
  }
  // Whatever matched no class above must be an object on both sides; anything else ends as
  // unequal.
  const auto* x = dynamic_cast<const JSONObject*>(a.Get());
  const auto* y = dynamic_cast<const JSONObject*>(b.Get());
  if (!x || !y || x->GetMembers().size() != y->GetMembers().size()) return false;
  auto i = x->GetMembers().begin();
  auto j = y->GetMembers().begin();
  // Checking i alone is enough because the sizes were found equal before. Members are compared
  // pairwise in the order the two containers iterate.
  for (; i != x->GetMembers().end(); ++i, ++j) {
    if (!(i->first.Ref() == j->first.Ref()) || !SameTree(i->second, j->second)) return false;
  }
  return true;
}

const Bytes kDocument =
    "\xEF\xBB\xBF { \"name\" : \"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\ \\/ \\b\\f\\n\\r\\t\xC3\xA9\",\n"
    "  \"n\": [0, -0, 12, -9223372036854775808, 9223372036854775808, 1.5E-2, 1.0e5, -2.25],\r\n"
    "  \"t\": true, \"f\": false, \"z\": null, \"o\": {\"\": {}}, \"a\": [[], [[\"x\"]]] } \t";

TEST(JSONParser, SplitIntoAnyPiecesGivesTheSameEvents) {
  const std::string whole = Events(kDocument, 0);
  EXPECT_EQ(whole,
            " begin { key(name) str(caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ / \b\f\n\r\t\xC3\xA9) key(n) [ i0 i0 i12 "
            "i-9223372036854775808 u9223372036854775808 f0.015000 f100000.000000 f-2.250000 ] key(t) true key(f) "
            "false key(z) null key(o) { key() { } } key(a) [ [ ] [ [ str(x) ] ] ] } end");
  // Small pieces cut through the byte order mark, the escapes, the surrogate pair and the long
  // numbers, so the parser has to carry its state from one call to the next.
  for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 64u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(Events(kDocument, piece), whole);
  }
}

TEST(JSONParser, SplitIntoAnyPiecesGivesTheSameTree) {
  const SharingPtr<JSONValue> whole = Parse(kDocument);
  // The first cut falls after piece bytes, so running through all sizes puts a cut at every offset
  // inside the document.
  for (std::size_t piece = 1; piece <= kDocument.size(); ++piece) {
    JSONValueMaker maker;
    JSONParser parser;
    parser.SetReceiver(maker);
    parser.Begin();
    const auto* p = reinterpret_cast<const std::uint8_t*>(kDocument.data());
    const auto* end = p + kDocument.size();
    // The step runs after the body with p still unchanged, so both compute the same length and p
    // lands exactly on end.
    for (; p < end; p += std::min<std::size_t>(piece, static_cast<std::size_t>(end - p))) {
      parser.ReceiveText(p, p + std::min<std::size_t>(piece, static_cast<std::size_t>(end - p)));
    }
    parser.End();
    ASSERT_TRUE(SameTree(maker.GetValue(), whole)) << "piece size " << piece;
  }
}

TEST(JSONParser, PlainStringRunsArriveAsSlicesOfTheInput) {
  EventRecorder recorder;
  JSONParser parser;
  parser.SetReceiver(recorder);
  // Behind the first three bytes, which wait for the byte-order-mark test.
  const Bytes text = "[1,\"" + std::string(1000, 'x') + "\"]";
  parser.Begin();
  parser.ReceiveText(MakeRef(text));
  parser.End();
  // The array holds no key and one string, so a single piece means the run of 1000 characters was
  // passed on whole.
  EXPECT_EQ(recorder.pieces, 1);
}

TEST(JSONParser, NumbersFollowTheIntegerUnsignedFloatSplit) {
  // The integer kinds change at 2^63: 9223372036854775807 is still signed, the next number is
  // unsigned, up to 2^64 - 1. A fraction makes a float even of a whole value such as 1.0e5. -0
  // loses its sign as an integer, -0.0 keeps it as a float.
  const struct {
    const char* text;
    const char* event;
  } cases[] = {
      {"9223372036854775807", " i9223372036854775807"},
      {"9223372036854775808", " u9223372036854775808"},
      {"18446744073709551615", " u18446744073709551615"},
      {"-9223372036854775808", " i-9223372036854775808"},
      {"-0", " i0"},
      {"0", " i0"},
      {"1.0e5", " f100000.000000"},
      {"1.5E-2", " f0.015000"},
      {"2.5e+1", " f25.000000"},
      {"-0.0", " f-0.000000"},
      {"1.0e400", " finf"},
      {"-1.0e400", " f-inf"},
      {"1.0e-400", " f0.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Events(c.text, 0), std::string(" begin") + c.event + " end");
  }
  // A 128-byte number is the most the buffer takes.
  const Bytes longest = "1." + std::string(126, '0');
  EXPECT_EQ(Events(longest, 0), " begin f1.000000 end");
  EXPECT_THROW(Events(longest + "0", 0), DataOverflow);
  // Arriving byte by byte, the same 129 bytes must overflow too, so the length is counted across
  // calls.
  EXPECT_THROW(Events("[" + longest + "0]", 1), DataOverflow);
  // Too large for both integer conversions: malformed, not an overflow.
  EXPECT_THROW(Events(std::string(21, '9'), 0), InvalidJSON);
}

TEST(JSONParser, RefusesMalformedText) {
  // An exponent needs a fraction before it, so 1e5 is refused although 1.0e5 is accepted. A high
  // surrogate must be followed by an escaped low one, and a low one cannot stand alone.
  // 18446744073709551616 is 2^64 and -9223372036854775809 is one below -2^63, so neither fits an
  // integer kind.
  const char* const cases[] = {
      "",         "   ",       "\xEF\xBB\xBF", "1e5",        "0e1",     "01",       "+1",      "-",
      "1.",       "1.0e",      "1.0e+",        ".5",         "[1,]",    "{\"a\":1,}", "{\"a\" 1}", "{a:1}",
      "[1 2]",    "true false", "tru",         "nul",        "[",       "]",        "{",       "\"abc",
      "\"\\x\"",  "\"\\ude00\"", "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"", "\"\\u12\"", "\"\\u12G4\"",
      "[1]x",     "{\"a\":}",  "{,}",          "[,1]",       "\"\\",    "{\"a\"",   "nulll",   "-01",
      "9223372036854775808.",  "-9223372036854775809", "18446744073709551616",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Parse(text), InvalidJSON);
    EXPECT_THROW(Events(text, 1), InvalidJSON);
  }
}

TEST(JSONParser, AcceptsWhatItsGrammarAllows) {
  const struct {
    const char* text;
    const char* events;
  } cases[] = {
      {"\xEF\xBB\xBF{}", " begin { } end"},
      {"[]", " begin [ ] end"},
      {"42", " begin i42 end"},
      {"\"x\"", " begin str(x) end"},
      {" true \n", " begin true end"},
      {"\"\t\x01\"", " begin str(\t\x01) end"},  // raw control bytes pass unchanged
      {"\"\\u00e9\"", " begin str(\xC3\xA9) end"},
      {"\"\\ud83d\\ude00\"", " begin str(\xF0\x9F\x98\x80) end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Events(c.text, 0), c.events);
  }
  // \u0000 gives a NUL byte inside the text.
  EXPECT_EQ(Events("\"\\u0000\"", 0), std::string(" begin str(\0) end", 17));
}

TEST(JSONParser, ParserIsReusableAfterAFailedDocument) {
  EventRecorder recorder;
  JSONParser parser;
  parser.SetReceiver(recorder);
  parser.Begin();
  // This fails with two arrays still open. The next Begin must discard them, or the closing
  // bracket of [2] would not complete the document.
  EXPECT_THROW(parser.ReceiveText(MakeRef("[[1,}")), InvalidJSON);
  // The recorder's Begin only appends, so the events of the failed document have to be removed by
  // hand.
  recorder.events.clear();
  parser.Begin();
  parser.ReceiveText(MakeRef("[2]"));
  parser.End();
  EXPECT_EQ(recorder.events, " begin [ i2 ] end");
}

TEST(JSONParser, DeepNestingIsRefusedBeforeItCanExhaustTheStack) {
  const std::string deepest = std::string(kMaxJSONNesting, '[') + std::string(kMaxJSONNesting, ']');
  const SharingPtr<JSONValue> value = Parse(deepest);
  EXPECT_TRUE(value->IsArray());
  // Cloning and comparing must also cope with a tree of the greatest depth the parser lets
  // through.
  EXPECT_TRUE(SameTree(CloneJSONValue(value), value));
  EXPECT_THROW(Parse("[" + deepest + "]"), JSONNestingTooDeep);
  std::string mixed;
  // Each round opens an array and an object, two levels. The loop therefore ends at the limit, or
  // one short if the limit is odd, and the added "[{" goes past it either way.
  for (std::uint32_t i = 0; i < kMaxJSONNesting / 2; ++i) mixed += "[{\"k\":";
  EXPECT_THROW(Parse(mixed + "[{"), JSONNestingTooDeep);
  // A million open brackets stop at the limit instead of growing the stacks.
  EXPECT_THROW(Parse(std::string(1000000, '[')), InvalidJSON);
}

// "[]," is three bytes of text and a whole array in the tree: the count of
// values is bounded apart from the bytes, every kind of value counting once.
TEST(JSONParser, ValuesPastTheLimitAreRefusedWhateverTheirBytes) {
  // Containers count as well as their contents, keys do not: {"x":[[],[],[]]} is the object, the
  // outer array and three inner ones, 5 in all.
  const struct {
    const char* text;
    std::uint64_t values;
  } cases[] = {
      {"7", 1},
      {"[]", 1},
      {R"({"x":[[],[],[]]})", 5},
      {R"({"a":"s","b":1.5,"c":true,"d":null,"e":18446744073709551615,"f":-1})", 7},
      {R"([{"k":{}},[[]]])", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NO_THROW((void)ParseJSON(MakeRef(c.text), c.values));
    // For the cases with one value this passes a limit of 0, which refuses any value and does not
    // mean unlimited.
    EXPECT_THROW((void)ParseJSON(MakeRef(c.text), c.values - 1), JSONTooManyValues);
    // The parser's own limit is kept across Begin; the count starts again
    // with each document.
    EventRecorder recorder;
    JSONParser parser;
    parser.SetReceiver(recorder);
    parser.SetValueLimit(c.values - 1);
    for (int document = 0; document < 2; ++document) {
      parser.Begin();
      // Both calls stand in the statement because the refusal may come from either: the lone 7 is
      // not finished until End.
      EXPECT_THROW(
          {
            parser.ReceiveText(MakeRef(c.text));
            parser.End();
          },
          JSONTooManyValues);
    }
    parser.SetValueLimit(c.values);
    parser.Begin();
    parser.ReceiveText(MakeRef(c.text));
    parser.End();
  }
  // Without a limit of its own a document may hold kMaxJSONValues values:
  // the event parser alone, so the test builds no tree of a million values.
  std::string many = "{\"x\":[";
  // The object and the outer array are two values and the closing "[]" is one more, so the loop
  // adds kMaxJSONValues - 3 and the total is exactly the limit.
  for (std::uint64_t i = 0; i + 3 < kMaxJSONValues; ++i) many += "[],";
  many += "[]]}";
  EventRecorder recorder;
  JSONParser parser;
  parser.SetReceiver(recorder);
  parser.Begin();
  parser.ReceiveText(MakeRef(many));
  parser.End();
  parser.Begin();
  // The enclosing array is one value more, which takes the same text past the limit.
  EXPECT_THROW(parser.ReceiveText(MakeRef("[" + many + "]")), JSONTooManyValues);
  // A refusal is still a refusal of malformed input for callers that only
  // tell good documents from bad.
  EXPECT_THROW((void)ParseJSON(MakeRef("[[]]"), 1), InvalidJSON);
}

TEST(JSONValueMaker, BuildsTheTree) {
  const SharingPtr<JSONValue> doc = Parse("{\"b\":[1,\"s\",{\"c\":null}],\"a\":1,\"a\":2}");
  const JSONObject& object = AsJSONObject(doc);
  // The text names a twice. The later value replaces the earlier one, leaving two members with a
  // equal to 2.
  ASSERT_EQ(object.GetMembers().size(), 2u);
  EXPECT_EQ(AsJSONInteger(*object.Find(MakeRef("a"))).Value(), 2);
  const JSONArray& array = AsJSONArray(*object.Find(MakeRef("b")));
  ASSERT_EQ(array.Elements().size(), 3u);
  EXPECT_EQ(AsJSONInteger(array.Elements()[0]).Value(), 1);
  EXPECT_TRUE((*AsJSONObject(array.Elements()[2]).Find(MakeRef("c")))->IsNull());
}

TEST(JSONValueMaker, RefusesEventSequencesNoParserMakes) {
  JSONValueMaker empty;
  EXPECT_THROW(empty.GetValue(), NoJSONValue);
  JSONValueMaker unopened;
  EXPECT_THROW(unopened.EndArray(), NoJSONValue);
  JSONValueMaker nameless;
  nameless.BeginObject();
  // Inside an object a value needs a key first, and none was announced.
  EXPECT_THROW(nameless.ReceiveInteger(1), NoJSONValue);
  JSONValueMaker scalar;
  scalar.ReceiveInteger(1);
  // A finished top-level value leaves no place for a second one, which is reported differently
  // from a missing value.
  EXPECT_THROW(scalar.ReceiveInteger(2), CannotAddJSONValue);
}

TEST(ParseJSONFile, ReadsAFileAndPassesFileErrorsThrough) {
  testsupport::ScratchDirectory dir;
  testsupport::WriteFileBytes(dir / "doc.json", "{\"k\": [1, 2]}");
  const SharingPtr<JSONValue> doc = ParseJSONFile(FileLocation(MakeRef(dir / "doc.json")));
  EXPECT_EQ(AsJSONArray(*AsJSONObject(doc).Find(MakeRef("k"))).Elements().size(), 2u);
  // The file error reaches the caller under its own type and is not turned into a JSON error.
  EXPECT_THROW((void)ParseJSONFile(FileLocation(MakeRef(dir / "missing.json"))), FileNotFoundError);
}

}  // namespace
