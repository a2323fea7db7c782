#include "foundation/streams/Serialization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/MemoryStreams.h"

namespace serialization_test {

namespace {

using testsupport::MemoryReader;

// A writer that records each Receive call separately.
class CallRecorder : public DataWriter {
 public:
  void Receive(const std::uint8_t* b, const std::uint8_t* e) override { calls.emplace_back(b, e); }
  std::vector<std::string> calls;
  std::string All() const {
    std::string s;
    for (const auto& c : calls) s += c;
    return s;
  }
};

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Serialization, WritesLittleEndianOneCallPerValue) {
  struct Case {
    const char* name;
    void (*write)(DataWriter&);
    std::string bytes;
  } cases[] = {
      {"uint32 1", [](DataWriter& w) { SerializeUInt32(w, 1); }, B({1, 0, 0, 0})},
      {"uint64 1", [](DataWriter& w) { SerializeUInt64(w, 1); }, B({1, 0, 0, 0, 0, 0, 0, 0})},
      {"int16 -2", [](DataWriter& w) { SerializeInt16(w, -2); }, B({0xFE, 0xFF})},
      {"uint24", [](DataWriter& w) { SerializeUInt24(w, 0x12345678); }, B({0x78, 0x56, 0x34})},
      {"int32 min", [](DataWriter& w) { SerializeInt32(w, std::numeric_limits<std::int32_t>::min()); },
       B({0, 0, 0, 0x80})},
      {"bool", [](DataWriter& w) { SerializeBool(w, true); }, B({1})},
      {"enum", [](DataWriter& w) { SerializeEnum8(w, 0x1203); }, B({3})},
      {"int8", [](DataWriter& w) { SerializeInt8(w, -1); }, B({0xFF})},
      {"double 1.0", [](DataWriter& w) { SerializeDouble(w, 1.0); }, B({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"triple", [](DataWriter& w) { SerializeTriple(w, 7, 8, 0x01020304); }, B({7, 8, 4, 3, 2, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallRecorder w;
    c.write(w);
    ASSERT_EQ(w.calls.size(), 1u);
    EXPECT_EQ(w.calls[0], c.bytes);
  }
}

TEST(Serialization, LengthPrefixedValues) {
  CallRecorder w;
  SerializeStdString(w, "abc");
  EXPECT_EQ(w.calls, (std::vector<std::string>{B({3, 0, 0, 0}), "abc"}));
  CallRecorder empty;
  SerializeStdString(empty, "");
  EXPECT_EQ(empty.calls, (std::vector<std::string>{B({0, 0, 0, 0})}));
  CallRecorder text;
  SerializeUString(text, MakeRef("h\xc3\xa9"));
  EXPECT_EQ(text.All(), B({3, 0, 0, 0}) + "h\xc3\xa9");
}

TEST(Serialization, ReadsBackWhatItWrote) {
  CallRecorder w;
  SerializeBool(w, true);
  SerializeInt8(w, -5);
  SerializeUInt16(w, 65535);
  SerializeUInt24(w, 0xABCDEF);
  SerializeInt32(w, -123456);
  SerializeInt64(w, std::numeric_limits<std::int64_t>::min());
  SerializeDouble(w, -0.1);
  SerializeStdString(w, std::string(70, 'z'));
  SerializeUString(w, MakeRef("text"));
  SerializeTriple(w, 1, 2, 3);
  MemoryReader r(w.All(), 3);

  bool b;
  std::int8_t i8;
  std::uint16_t u16;
  std::uint32_t u24;
  std::int32_t i32;
  std::int64_t i64;
  double d;
  std::string s;
  CopiedUString<UTF8> t;
  std::uint8_t f, g;
  std::uint32_t v;
  DeserializeBool(r, b);
  DeserializeInt8(r, i8);
  DeserializeUInt16(r, u16);
  DeserializeUInt24(r, u24);
  DeserializeInt32(r, i32);
  DeserializeInt64(r, i64);
  DeserializeDouble(r, d);
  DeserializeStdString(r, s);
  DeserializeUString(r, t);
  DeserializeTriple(r, f, g, v);
  EXPECT_TRUE(b);
  EXPECT_EQ(i8, -5);
  EXPECT_EQ(u16, 65535);
  EXPECT_EQ(u24, 0xABCDEFu);
  EXPECT_EQ(i32, -123456);
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(d, -0.1);
  EXPECT_EQ(s, std::string(70, 'z'));
  EXPECT_EQ(AsStringView(t.Ref()), "text");
  EXPECT_EQ(f, 1);
  EXPECT_EQ(g, 2);
  EXPECT_EQ(v, 3u);
  EXPECT_TRUE(r.AtEnd());
}

TEST(Serialization, AnyNonZeroByteIsTrue) {
  MemoryReader r(B({7}));
  bool b = false;
  DeserializeBool(r, b);
  EXPECT_TRUE(b);
}

TEST(Serialization, TextStorageInlineUpTo64Bytes) {
  CopiedUString<UTF8> t;
  MemoryReader inlineText(B({64, 0, 0, 0}) + std::string(64, 'a'));
  DeserializeUString(inlineText, t);
  EXPECT_TRUE(t.IsInline());
  EXPECT_EQ(t.Length(), 64u);
  MemoryReader heapText(B({65, 0, 0, 0}) + std::string(65, 'b'));
  DeserializeUString(heapText, t);
  EXPECT_FALSE(t.IsInline());
  EXPECT_EQ(t.Length(), 65u);
  MemoryReader emptyText(B({0, 0, 0, 0}));
  DeserializeUString(emptyText, t);
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_TRUE(t.IsInline());
}

TEST(Serialization, NamedTextKeepsItsCharacterSet) {
  const IANANamedTextEncoding latin1(MakeRef("iso-8859-1"));
  const std::uint8_t old[] = {'o', 'l', 'd'};
  CopiedUString<IANANamedTextEncoding> text(latin1, old, old + 3);
  MemoryReader r(B({2, 0, 0, 0, 0xE9, 0x21}));
  DeserializeNamedEncodingText(r, text);
  EXPECT_EQ(AsStringView(text.TextEncoding().Name()), "iso-8859-1");
  EXPECT_EQ(std::string(text.Begin(), text.End()), "\xe9!");
}

TEST(Serialization, BadLengthsFailBeforeOrWithoutAllocating) {
  std::string s = "old";
  MemoryReader allOnes(B({0xFF, 0xFF, 0xFF, 0xFF}) + "abc");
  EXPECT_THROW(DeserializeStdString(allOnes, s), RequiredValueWouldOverflow);

  // A peer announces almost 4 GiB and sends ten bytes: the reader fails at
  // the end of the data having reserved only a small piece.
  MemoryReader huge(B({0xFE, 0xFF, 0xFF, 0xFF}) + std::string(10, 'x'));
  EXPECT_THROW(DeserializeStdString(huge, s), NoMoreData);
  EXPECT_LT(s.capacity(), 1u << 20);

  CopiedUString<UTF8> t;
  MemoryReader hugeText(B({0xFE, 0xFF, 0xFF, 0x7F}) + std::string(5000, 'x'));
  EXPECT_THROW(DeserializeUString(hugeText, t), NoMoreData);
  EXPECT_LT(t.Capacity(), 1u << 20);

  std::vector<std::uint8_t> bytes;
  MemoryReader hugeBytes(B({0x00, 0x00, 0x00, 0x80}));
  EXPECT_THROW(DeserializeBytes(hugeBytes, bytes), NoMoreData);
  EXPECT_LT(bytes.capacity(), 1u << 20);
}

TEST(Serialization, LongValuesArriveInPieces) {
  const std::string big(200000, 'q');
  CallRecorder w;
  SerializeStdString(w, big);
  MemoryReader r(w.All(), 4096);
  std::string back;
  DeserializeStdString(r, back);
  EXPECT_EQ(back, big);
}

TEST(Serialization, ShortDataLeavesFixedTargetsAlone) {
  MemoryReader r(B({1, 2, 3}));
  std::uint32_t v = 99;
  EXPECT_THROW(DeserializeUInt32(r, v), NoMoreData);
  EXPECT_EQ(v, 99u);
}

}  // namespace

}  // namespace serialization_test
