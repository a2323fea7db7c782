/*
 * Checks the text a JSONWriter produces, first against exact strings, then by parsing that text
 * again and comparing trees. Written supplies the frame for each check: it sets a writer over a
 * string, calls Begin, runs the given function and calls End before reading the string. For whole
 * documents, TreeWriter visits a parsed tree and replays each node as a writer call, while
 * SameTree flattens two trees into strings and compares those. Callers never write commas, since
 * the writer adds them itself.
 */
#include "formats/json/JSONWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "formats/json/JSONParser.h"
#include "foundation/text/TextReceivers.h"

namespace json_writer_test {

namespace {

// Everything a function writes through a fresh writer, between Begin and End.
std::string Written(const std::function<void(JSONWriter&)>& write) {
  // Each object is built on the one before it, so the receiver and the string outlive the writer
  // that uses them.
  CopiedUString<UTF8> text;
  UStringReceiver<CopiedUString<UTF8>> out(text);
  JSONWriter writer(out);
  writer.Begin();
  write(writer);
  writer.End();
  return std::string(AsStringView(text));
}

TEST(JSONWriter, WritesCompactJsonWithCommasWhereNeeded) {
  // The comma before "b" is due because a value has just ended there. None follows an opening
  // bracket or a key.
  EXPECT_EQ(Written([](JSONWriter& w) {
              w.BeginObject();
              w.WriteKey(MakeRef("a"));
              w.BeginArray();
              w.EndArray();
              w.WriteKey(MakeRef("b"));
              w.WriteNull();
              w.EndObject();
            }),
            "{\"a\":[],\"b\":null}");
  // An opening bracket counts as a value too, so the inner array gets its comma before the
  // bracket: 1, then ,[ and 2 without a comma.
  EXPECT_EQ(Written([](JSONWriter& w) {
              w.BeginArray();
              w.WriteUnsigned(1);
              w.BeginArray();
              w.WriteUnsigned(2);
              w.EndArray();
              w.EndArray();
            }),
            "[1,[2]]");
  // A closing bracket leaves the writer in the same state as a finished value, hence the commas
  // before false and {}.
  EXPECT_EQ(Written([](JSONWriter& w) {
              w.BeginArray();
              w.BeginArray();
              w.WriteUnsigned(1);
              w.EndArray();
              w.WriteBool(false);
              w.BeginObject();
              w.EndObject();
              w.EndArray();
            }),
            "[[1],false,{}]");
  // No nesting is tracked: two top-level values get a comma between them.
  EXPECT_EQ(Written([](JSONWriter& w) {
              w.WriteString(MakeRef("x"));
              w.WriteString(MakeRef("y"));
            }),
            "\"x\",\"y\"");
  EXPECT_EQ(Written([](JSONWriter& w) {
              w.StartObject();
              w.WriteKey(MakeRef(""));
              w.WriteString(MakeRef(""));
              w.WriteKey(MakeRef("n"));
              // Despite its name this method takes signed numbers, and -5 comes out as -5.
              w.WriteUnsigned(-5);
              w.WriteKey(MakeRef("z"));
              w.WriteUnsigned(0);
              w.WriteKey(MakeRef("raw"));
              // Raw text is copied unchanged, with its inner blank, so the caller must pass valid
              // JSON. It still counts as a value, and the next key gets its comma.
              w.WriteRaw(MakeRef("[1, 2]"));
              w.WriteKey(MakeRef("opt"));
              // An empty pointer is written as null, so the key before it does not stay without a
              // value.
              w.WriteOptional(DuplicatingPtr<std::uint32_t>());
              w.WriteKey(MakeRef("opt2"));
              w.WriteOptional(DuplicatingPtr<std::uint32_t>(new std::uint32_t(4294967295u)));
              w.WriteKey(MakeRef("c"));
              w.WriteCString("t");
              w.FinishObject();
            }),
            "{\"\":\"\",\"n\":-5,\"z\":0,\"raw\":[1, 2],\"opt\":null,\"opt2\":4294967295,\"c\":\"t\"}");
}

TEST(JSONWriter, EscapesStringsAndKeys) {
  // Slash, apostrophe and DEL are escaped although JSON allows them as they are, while text beyond
  // ASCII passes through as UTF-8. The fields are std::string because a char pointer would end at
  // the NUL byte of the fourth case.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\t\"/", "\\t\\\"\\u002f"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"'", "\\u0027"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x7F\x1B", "\\u007f\\u001b"},
      {"\b\f\n\r\\", "\\b\\f\\n\\r\\\\"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The three routes must escape alike: the bare function adds nothing around the text,
    // WriteString adds quotes, and WriteKey adds quotes and a colon.
    EXPECT_EQ(std::string(AsStringView(EscapeJSONText(MakeRef(c.in)))), c.out);
    EXPECT_EQ(Written([&](JSONWriter& w) { w.WriteString(MakeRef(c.in)); }), "\"" + c.out + "\"");
    EXPECT_EQ(Written([&](JSONWriter& w) { w.WriteKey(MakeRef(c.in)); }), "\"" + c.out + "\":");
  }
}

TEST(JSONWriter, StreamedStringValuesAreEscapedInPlace) {
  EXPECT_EQ(Written([](JSONWriter& w) {
              w.BeginArray();
              w.WriteUnsigned(1);
              // BeginStringValue and EndStringValue frame the value in the document, while Begin
              // and End on the returned receiver frame the text inside it. Both pairs are needed,
              // and the two pieces join into one string without a gap.
              UTextReceiver<UTF8>& s = w.BeginStringValue();
              s.Begin(UTF8{});
              s.ReceiveText(MakeRef("a\""));
              s.ReceiveText(MakeRef("/b"));
              s.End();
              w.EndStringValue();
              w.WriteUnsigned(2);
              w.EndArray();
            }),
            "[1,\"a\\\"\\u002fb\",2]");
}

TEST(JSONWriter, FloatsGetADigitBeforeThePoint) {
  // Only the first four characters are compared, which leaves the number of digits after them
  // open. JSON forbids a number that starts with a point, and for -0.5 the zero has to go between
  // sign and point.
  EXPECT_EQ(Written([](JSONWriter& w) { w.WriteFloat(0.25); }).substr(0, 4), "0.25");
  EXPECT_EQ(Written([](JSONWriter& w) { w.WriteFloat(-0.5); }).substr(0, 4), "-0.5");
  // The fraction must stay: written as 1, the number would be parsed as an integer and SameTree
  // would see another class.
  EXPECT_EQ(Written([](JSONWriter& w) { w.WriteFloat(1.0); }), "1.0");
}

TEST(JSONWriter, NumbersJSONCannotExpressAreWrittenAsNull) {
  for (const double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(Written([&](JSONWriter& w) {
                w.BeginArray();
                w.WriteFloat(v);
                // The call with a second argument must fall back to null as well.
                w.WriteFloat(v, 0.5);
                w.EndArray();
              }),
              "[null,null]")
        << v;
  }
}

// A tree written by the writer and parsed again.
class TreeWriter : public JSONValueVisitor {
 public:
  // Keeps a reference, so the writer must outlive this visitor; the tests create both within one
  // call of Written.
  explicit TreeWriter(JSONWriter& w) : w_(w) {}
  void VisitString(const JSONString& v) override { w_.WriteString(v.Text()); }
  void VisitInteger(const JSONInteger& v) override { w_.WriteUnsigned(v.Value()); }
  // Converted to a signed 64-bit number, 18446744073709551615 would come out as -1.
  void VisitUnsignedInteger(const JSONUnsignedInteger& v) override {
    // The writer's numbers are signed; larger values go out as raw digits.
    const std::string digits = std::to_string(v.Value());
    w_.WriteRaw(MakeRef(digits));
  }
  // JSONFloat holds a long double and the writer is given a double, so precision beyond a double
  // is dropped here.
  void VisitFloat(const JSONFloat& v) override { w_.WriteFloat(static_cast<double>(v.Value())); }
  void VisitBool(const JSONBool& v) override { w_.WriteBool(v.Value()); }
  void VisitNull(const JSONNull&) override { w_.WriteNull(); }
  void VisitArray(const JSONArray& v) override {
    w_.BeginArray();
    // Recurses through Accept, and no comma is needed in the loop because the writer tracks them.
    for (const auto& e : v.Elements()) e->Accept(*this);
    w_.EndArray();
  }
  void VisitObject(const JSONObject& v) override {
    w_.BeginObject();
    for (const auto& [key, member] : v.GetMembers()) {
      w_.WriteKey(key.Ref());
      member->Accept(*this);
    }
    w_.EndObject();
  }

 private:
  JSONWriter& w_;
};

bool SameTree(const SharingPtr<JSONValue>& a, const SharingPtr<JSONValue>& b);

TEST(JSONWriter, ContainersComeOutCompact) {
  const char* const compact = "[true,false,null,[],{},[[{}]],{\"a\":{\"b\":[null]}},\"x y\"]";
  // Blanks and the line break between tokens must vanish, but the one inside "x y" belongs to the
  // string and stays.
  const SharingPtr<JSONValue> value = ParseJSON(MakeRef(" [ true , false , null , [ ] , { } , [ [ { } ] ] ,\n"
                                                        "{ \"a\" : { \"b\" : [ null ] } } , \"x y\" ] "));
  EXPECT_EQ(Written([&](JSONWriter& w) {
              TreeWriter tree(w);
              value->Accept(tree);
            }),
            compact);
}

TEST(JSONWriter, ParsingWhatItWroteGivesTheSameTree) {
  const char* const documents[] = {
      "{\"s\":\"caf\\u00e9 \\ud83d\\ude00 \\\" \\\\ / ' \\u0000 \\u001f \\u007f\",\"e\":\"\",\"\\n\":1}",
      "[9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551615,0,-0]",
      "[1.5,-2.25,0.1,1.0e300,-1.0e-300,1.0,123456.789,0.0]",
      "[true,false,null,[],{},[[{}]],{\"a\":{\"b\":[null]}}]",
      "\"top\"",
      "42",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    const SharingPtr<JSONValue> value = ParseJSON(MakeRef(document));
    const std::string text = Written([&](JSONWriter& w) {
      TreeWriter tree(w);
      value->Accept(tree);
    });
    EXPECT_TRUE(SameTree(ParseJSON(MakeRef(text)), value)) << text;
  }
}

TEST(JSONWriter, WhatItWritesOfAnOverflowingNumberParsesAgain) {
  // The parser reads these as infinities; the writer must still produce JSON.
  const SharingPtr<JSONValue> value = ParseJSON(MakeRef("[1.0e400,-1.5e400,{\"a\":9.9e999}]"));
  const std::string text = Written([&](JSONWriter& w) {
    TreeWriter tree(w);
    value->Accept(tree);
  });
  EXPECT_EQ(text, "[null,null,{\"a\":null}]");
  EXPECT_NO_THROW((void)ParseJSON(MakeRef(text))) << text;
}

// Both pointers must be non-null, as they are dereferenced directly. Each scalar is tagged with
// its class, so an integer 1 gives "i:1;" and a float 1.0 gives "f:1;", which differ.
bool SameTree(const SharingPtr<JSONValue>& a, const SharingPtr<JSONValue>& b) {
  struct Flat : JSONValueVisitor {
    std::string out;
    void VisitString(const JSONString& v) override { out += "s:" + std::string(AsStringView(v.Text())) + ";"; }
    void VisitInteger(const JSONInteger& v) override { out += "i:" + std::to_string(v.Value()) + ";"; }
    void VisitUnsignedInteger(const JSONUnsignedInteger& v) override { out += "u:" + std::to_string(v.Value()) + ";"; }
    void VisitFloat(const JSONFloat& v) override {
      char buf[64];
      // Seventeen significant digits are enough to tell any two finite doubles apart; differences
      // finer than that, possible in a long double, are ignored.
      std::snprintf(buf, sizeof buf, "%.17Lg", v.Value());
      out += std::string("f:") + buf + ";";
    }
    void VisitBool(const JSONBool& v) override { out += v.Value() ? "true;" : "false;"; }
    void VisitNull(const JSONNull&) override { out += "null;"; }
    void VisitArray(const JSONArray& v) override {
      out += "[";
      for (const auto& e : v.Elements()) e->Accept(*this);
      out += "]";
    }
    void VisitObject(const JSONObject& v) override {
      out += "{";
      for (const auto& [key, member] : v.GetMembers()) {
        out += "k:" + std::string(AsStringView(key.Ref())) + "=";
        member->Accept(*this);
      }
      out += "}";
    }
  } fa, fb;
  a->Accept(fa);
  b->Accept(fb);
  return fa.out == fb.out;
}

}  // namespace

}  // namespace json_writer_test
