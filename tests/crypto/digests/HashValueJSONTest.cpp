/*
 * Tests the JSON form of hash values, an object with the members "algorithm" and "value". Written
 * collects what a callback sends to a JSONWriter, and Parse turns text into a document for the
 * reader, so most tests go from value to text, back to value, or both. The later tests pin down
 * the failures: which exception is thrown, which key it names, and what is left in the output.
 */
#include "crypto/digests/HashValueJSON.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/streams/Codecs.h"
#include "formats/json/JSONParser.h"
#include "support/MemoryStreams.h"

namespace {

using testsupport::BytesOf;

std::string Text(UStringRef<UTF8> t) { return std::string(AsStringView(t)); }

OpenSSLHashValue Digest(std::int32_t nid, const std::string& data) {
  OpenSSLHashReceiver receiver(nid);
  receiver.ReceiveAll(BytesOf(data), BytesOf(data) + data.size());
  return receiver.GetHashValue();
}

// Calls Begin and End around the callback, so a callback writes just one value, whether plain,
// array or object. The text is copied out because the buffer is local.
std::string Written(const std::function<void(JSONWriter&)>& write) {
  CopiedUString<UTF8> text;
  UStringReceiver<CopiedUString<UTF8>> out(text);
  JSONWriter writer(out);
  writer.Begin();
  write(writer);
  writer.End();
  return Text(text.Ref());
}

SharingPtr<JSONValue> Parse(const std::string& text) { return ParseJSON(MakeRef(text)); }

const std::int32_t AllDigests[] = {DigestNID::MD5,    DigestNID::SHA1,   DigestNID::SHA224,
                                   DigestNID::SHA256, DigestNID::SHA384, DigestNID::SHA512};

TEST(HashValueJSON, WritesAlgorithmThenValue) {
  const OpenSSLHashValue sha256 = Digest(DigestNID::SHA256, "abc");
  // The algorithm is written under its short lower-case name and the digits in lower case,
  // whatever spellings the reader accepts.
  EXPECT_EQ(Written([&](JSONWriter& w) { WriteHashValueJSON(w, sha256); }),
            "{\"algorithm\":\"sha256\",\"value\":"
            "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}");
  // As a member between others, the commas fall where they belong.
  const OpenSSLHashValue sha1 = Digest(DigestNID::SHA1, "abc");
  EXPECT_EQ(Written([&](JSONWriter& w) {
              w.BeginObject();
              w.WriteKey(MakeRef("name"));
              w.WriteString(MakeRef("f"));
              w.WriteKey(MakeRef("hash"));
              WriteHashValueJSON(w, sha1);
              w.WriteKey(MakeRef("size"));
              w.WriteUnsigned(3);
              w.EndObject();
            }),
            "{\"name\":\"f\",\"hash\":{\"algorithm\":\"sha1\",\"value\":"
            "\"a9993e364706816aba3e25717850c26c9cd0d89d\"},\"size\":3}");
}

TEST(HashValueJSON, EveryDigestReadsBackAsWritten) {
  // The digests run from 16 to 64 bytes, so both the shortest and the longest value make the round
  // trip.
  for (std::int32_t nid : AllDigests) {
    const OpenSSLHashValue original = Digest(nid, "round trip");
    const std::string text = Written([&](JSONWriter& w) { WriteHashValueJSON(w, original); });
    OpenSSLHashValue read;
    ReadHashValueJSON(JSONValueRef(Parse(text)), read);
    EXPECT_TRUE(read == original) << text;
    EXPECT_EQ(read.GetAlgorithm(), nid);
  }
}

TEST(HashValueJSON, AValueWithoutAlgorithmWritesNothing) {
  const OpenSSLHashValue none;
  EXPECT_EQ(Written([&](JSONWriter& w) {
              w.BeginArray();
              // The refusal has to come before anything is written. The array is then still empty
              // and can be closed properly; a half-written object would spoil the rest of the
              // document.
              EXPECT_ANY_THROW(WriteHashValueJSON(w, none));
              w.EndArray();
            }),
            "[]");
}

TEST(HashValueJSON, TheReaderTakesOtherSpellingsOfTheAlgorithmAndUpperCaseDigits) {
  OpenSSLHashValue read;
  // "value" stands before "algorithm" here: members are found by key, not by position.
  const SharingPtr<JSONValue> doc =
      Parse("{\"value\":\"A9993E364706816ABA3E25717850C26C9CD0D89D\",\"algorithm\":\"SHA-1\"}");
  ReadHashValueJSON(JSONValueRef(doc), read);
  EXPECT_TRUE(read == Digest(DigestNID::SHA1, "abc"));
}

TEST(HashValueJSON, HashValuesReadAsMembersOptionalsAndVectors) {
  const OpenSSLHashValue a = Digest(DigestNID::SHA256, "a");
  const OpenSSLHashValue b = Digest(DigestNID::SHA1, "b");
  const std::string doc = Written([&](JSONWriter& w) {
    w.BeginObject();
    w.WriteKey(MakeRef("hash"));
    WriteHashValueJSON(w, a);
    w.WriteKey(MakeRef("none"));
    w.WriteNull();
    w.WriteKey(MakeRef("all"));
    w.BeginArray();
    WriteHashValueJSON(w, a);
    WriteHashValueJSON(w, b);
    w.EndArray();
    w.EndObject();
  });
  const SharingPtr<JSONValue> value = Parse(doc);
  const JSONValueRef ref(value);

  OpenSSLHashValue hash;
  ref.GetRequiredMember(MakeRef("hash"), hash);
  EXPECT_TRUE(hash == a);

  // Starts out holding b, so the null member is shown to clear the pointer and not merely to leave
  // an empty one alone. The next read then fills the empty pointer again.
  DuplicatingPtr<OpenSSLHashValue> optional(new OpenSSLHashValue(b));
  ref.GetRequiredMember(MakeRef("none"), optional);
  EXPECT_FALSE(optional);
  ref.GetRequiredMember(MakeRef("hash"), optional);
  ASSERT_TRUE(optional);
  EXPECT_TRUE(*optional == a);

  std::vector<OpenSSLHashValue> all;
  ref.GetRequiredMember(MakeRef("all"), all);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0] == a);
  EXPECT_TRUE(all[1] == b);
}

// Runs `read`, expects it to throw E and returns the exception.
template <class E>
E Thrown(const std::function<void()>& read) {
  try {
    read();
  } catch (const E& e) {
    // Returns a copy, so the caller can examine it after the handler has ended. A type derived
    // from E is caught here too.
    return e;
  } catch (...) {
  }
  // Reached when nothing was thrown or when the exception was of another type. ADD_FAILURE does
  // not leave the function and there is no E to return, so the throw below ends the test.
  ADD_FAILURE() << "expected " << typeid(E).name();
  throw std::logic_error("no exception");
}

TEST(HashValueJSON, MalformedObjectsAreRefusedAndLeaveTheOutputAlone) {
  const OpenSSLHashValue before = Digest(DigestNID::SHA512, "kept");
  // Pairs a document with a check that receives the read as a callable, runs it and decides which
  // exception is right.
  struct Case {
    const char* document;
    std::function<void(const std::function<void()>&)> check;
  };
  // Builds a check for an absent member. The key is captured by value because the parameter is
  // gone by the time the check runs.
  auto missing = [](const char* key) {
    return [key](const std::function<void()>& read) { EXPECT_EQ(Text(Thrown<NoSuchJSONValue>(read).Key()), key); };
  };
  // Builds a check for a member of the wrong type, comparing both the type that was expected and
  // the key that was at fault.
  auto mistyped = [](const char* type, const char* key) {
    return [type, key](const std::function<void()>& read) {
      const JSONValueFieldTypeMismatch e = Thrown<JSONValueFieldTypeMismatch>(read);
      EXPECT_EQ(Text(e.ExpectedType()), type);
      EXPECT_EQ(Text(e.Key()), key);
    };
  };
  // A member that is null or an array counts as mistyped, not as missing. An empty algorithm name
  // is refused like an unknown one, and a space between hexadecimal digits is not skipped.
  const Case cases[] = {
      {"{\"value\":\"00\"}", missing("algorithm")},
      {"{\"algorithm\":\"sha1\"}", missing("value")},
      {"{\"algorithm\":1,\"value\":\"00\"}", mistyped("string", "algorithm")},
      {"{\"algorithm\":\"sha1\",\"value\":null}", mistyped("string", "value")},
      {"{\"algorithm\":\"sha1\",\"value\":[\"00\"]}", mistyped("string", "value")},
      {"{\"algorithm\":\"sha257\",\"value\":\"00\"}",
       [](const std::function<void()>& read) { Thrown<OpenSSLBadHashValueAlgorithm>(read); }},
      {"{\"algorithm\":\"\",\"value\":\"00\"}",
       [](const std::function<void()>& read) { Thrown<OpenSSLBadHashValueAlgorithm>(read); }},
      {"{\"algorithm\":\"sha1\",\"value\":\"a9 99\"}",
       [](const std::function<void()>& read) { Thrown<InvalidHexDigit>(read); }},
      // An odd count: the last digit has no pair.
      {"{\"algorithm\":\"sha1\",\"value\":\"a99\"}",
       [](const std::function<void()>& read) { Thrown<InvalidHexDigit>(read); }},
      // Not an object: the mismatch itself, not one of a field.
      {"[\"sha1\",\"00\"]",
       [](const std::function<void()>& read) {
         // Thrown is not used here because it could not tell the two mismatch types apart if one
         // derives from the other. The field mismatch is caught first for the same reason.
         try {
           read();
           ADD_FAILURE() << "no exception";
         } catch (const JSONValueFieldTypeMismatch&) {
           ADD_FAILURE() << "a field mismatch";
         } catch (const JSONTypeMismatch& e) {
           EXPECT_EQ(Text(e.ExpectedType()), "object");
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const SharingPtr<JSONValue> value = Parse(c.document);
    // Each case starts from a fresh copy of a valid value, so even a partly done assignment would
    // show in the comparison below.
    OpenSSLHashValue out = before;
    c.check([&] { ReadHashValueJSON(JSONValueRef(value), out); });
    EXPECT_TRUE(out == before);
  }
}

TEST(HashValueJSON, MismatchesInsideAMemberNameTheInnermostKey) {
  const SharingPtr<JSONValue> value =
      Parse("{\"text\":\"sha1\",\"inner\":{\"algorithm\":\"sha1\",\"value\":5},\"list\":[{\"algorithm\":\"sha1\","
            "\"value\":\"00\"},\"00\"]}");
  const JSONValueRef ref(value);
  OpenSSLHashValue hash;
  std::vector<OpenSSLHashValue> list;
  struct Case {
    std::function<void()> read;
    const char* type;
    const char* key;
  };
  // "inner" is an object whose "value" is a number, so the error names "value" and not "inner".
  // The second element of "list" is a string; elements have no key of their own, so the list's key
  // is named.
  const Case cases[] = {
      {[&] { ref.GetRequiredMember(MakeRef("text"), hash); }, "object", "text"},
      {[&] { ref.GetRequiredMember(MakeRef("inner"), hash); }, "string", "value"},
      {[&] { ref.GetRequiredMember(MakeRef("list"), list); }, "object", "list"},
  };
  for (const Case& c : cases) {
    const JSONValueFieldTypeMismatch e = Thrown<JSONValueFieldTypeMismatch>(c.read);
    EXPECT_EQ(Text(e.ExpectedType()), c.type);
    EXPECT_EQ(Text(e.Key()), c.key);
  }
  // The element read before the failing one stays.
  ASSERT_EQ(list.size(), 1u);
  // One byte under sha1 was accepted: the reader does not compare the length with the algorithm
  // either.
  EXPECT_EQ(Text(list[0].ToHexString()), "00");
}

TEST(HashValueFromHex, DecodesUpToTheLargestDigest) {
  const std::string digits128(128, 'f');
  // Digits after the 128th are not decoded.
  const OpenSSLHashValue full = HashValueFromHex(MakeRef(digits128 + "0123"), DigestNID::SHA512);
  // 128 digits make 64 bytes, the size of SHA-512. The four further digits cause no error.
  EXPECT_EQ(full.Length(), 64u);
  EXPECT_EQ(full.ToNarrowHexString(), digits128);

  // Empty text still gives a value with an algorithm; it just has no bytes.
  const OpenSSLHashValue empty = HashValueFromHex(MakeRef(""), MakeRef("sha256"));
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.GetAlgorithm(), DigestNID::SHA256);

  // The byte count is not compared with the algorithm's digest size.
  EXPECT_EQ(HashValueFromHex(MakeRef("0102"), DigestNID::SHA1).Length(), 2u);
  // 65 is the NID of a signature algorithm and not of a digest, so it is refused.
  EXPECT_THROW((void)HashValueFromHex(MakeRef("0102"), 65), OpenSSLBadHashValueAlgorithm);
  // The pgp- prefix is accepted in front of known digests, so it is "md4" that fails here.
  EXPECT_THROW((void)HashValueFromHex(MakeRef("0102"), MakeRef("pgp-md4")), OpenSSLBadHashValueAlgorithm);
}

}  // namespace
