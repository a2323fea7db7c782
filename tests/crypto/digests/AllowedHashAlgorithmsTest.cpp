/*
 * Tests the shared lists of permitted digest algorithms: the filtering done when lists are set,
 * the searches over a list, the upgrade of the signature list, reads during concurrent writes, and
 * the log lines of an applied masthead. List builds the input and Names turns a result back into
 * plain strings, so comparisons cover both order and spelling. The fixture works on the one object
 * that Instance() returns, so a test's changes would reach the next test if TearDown did not
 * restore the defaults.
 */
#include "crypto/digests/AllowedHashAlgorithms.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include "foundation/errors/LogSeam.h"

#include <string>
#include <thread>
#include <vector>

namespace {

// Copies each name, so the result outlives the list and compares by exact spelling: "SHA256" and
// "sha256" count as different here.
std::vector<std::string> Names(const HashAlgorithmList& list) {
  std::vector<std::string> out;
  for (const auto& name : list.Names()) out.emplace_back(AsStringView(name.Ref()));
  return out;
}

HashAlgorithmList List(std::initializer_list<const char*> names) {
  HashAlgorithmList list;
  for (const char* name : names) list.Append(MakeRef(name));
  return list;
}

// The value holds 20 bytes whatever nid says, so one made for SHA-256 is shorter than a real
// digest. That is enough here, because the checks look at the algorithm or at which element was
// picked.
OpenSSLHashValue Value(std::int32_t nid, char fill) {
  OpenSSLHashValue v;
  const std::string bytes(20, fill);
  v.Assign(ByteRange(std::string_view(bytes)), nid);
  return v;
}

class AllowedHashAlgorithmsTest : public ::testing::Test {
 protected:
  // GoogleTest runs this after a failed assertion too, so a test that stops halfway still leaves
  // the defaults behind.
  void TearDown() override { AllowedHashAlgorithms::Instance().ResetToDefaults(); }
  AllowedHashAlgorithms& allowed_ = AllowedHashAlgorithms::Instance();
};

TEST_F(AllowedHashAlgorithmsTest, DefaultsAndFiltering) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Names(allowed_.GetDownloadAlgorithms()), (V{"sha512", "sha256", "sha1"}));
  EXPECT_EQ(Names(allowed_.GetSignatureAlgorithms()), (V{"sha384", "sha256"}));
  // sha1 is a default for downloads but not for signatures.
  EXPECT_FALSE(allowed_.IsAllowedSignatureAlgorithm(Value(DigestNID::SHA1, 'a')));
  EXPECT_TRUE(allowed_.IsAllowedSignatureAlgorithm(MakeRef("SHA384")));

  // With false as the last argument, "pgp-sha1" drops out of the download list and "sha1" out of
  // the signature list. What remains keeps its order and spelling.
  allowed_.SetLists(List({"SHA256", "pgp-sha1", "sha1"}), List({"sha1", "SHA384"}), false);
  EXPECT_EQ(Names(allowed_.GetDownloadAlgorithms()), (V{"SHA256", "sha1"}));
  EXPECT_EQ(Names(allowed_.GetSignatureAlgorithms()), (V{"SHA384"}));
  // Passing true is what lets sha1 into the signature list.
  allowed_.SetLists(List({"SHA256"}), List({"sha1", "SHA384"}), true);
  EXPECT_EQ(Names(allowed_.GetSignatureAlgorithms()), (V{"sha1", "SHA384"}));

  // Empty lists are taken as they are and the defaults do not come back. The preferred name still
  // falls back to "sha1", while the digest lookups return null, so their callers have to expect
  // that.
  allowed_.SetLists(HashAlgorithmList(), HashAlgorithmList(), false);
  EXPECT_TRUE(allowed_.GetDownloadAlgorithms().IsEmpty());
  EXPECT_EQ(std::string(AsStringView(allowed_.PreferredDownloadAlgorithm().Ref())), "sha1");
  EXPECT_EQ(allowed_.FirstDownloadDigest(), nullptr);
  EXPECT_EQ(allowed_.AllowedDownloadDigest(Value(DigestNID::SHA256, 'x')), nullptr);

  allowed_.ResetToDefaults();
  EXPECT_EQ(allowed_.FirstSignatureDigest(), GetSHA384Digest());
  EXPECT_EQ(allowed_.AllowedDownloadDigest(Value(DigestNID::SHA256, 'x')), GetSHA256Digest());
  // A value with no algorithm throws; it is not reported as merely disallowed.
  EXPECT_THROW(allowed_.IsAllowedDownloadAlgorithm(OpenSSLHashValue()), OpenSSLNoAlgorithm);
}

TEST_F(AllowedHashAlgorithmsTest, ListSearches) {
  // An unknown name is refused while the list is being built, so it never reaches a search.
  EXPECT_THROW(List({"sha-2"}), InvalidHashAlgorithmName);
  const HashAlgorithmList list = List({"sha512", "sha256", "sha1"});
  const std::vector<OpenSSLHashValue> values = {Value(DigestNID::SHA1, 'A'), Value(DigestNID::SHA256, 'B'),
                                                Value(DigestNID::SHA256, 'C')};
  // The list's order decides, not the order of the values. No value is sha512, so sha256 wins over
  // the SHA-1 value at index 0, and the first of the two SHA-256 values is taken. The result
  // points into the caller's vector and is valid only as long as that vector is.
  const OpenSSLHashValue* chosen = list.FindPreferredHash(values);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen, &values[1]);
  EXPECT_EQ(List({"SHA-256"}).FindPreferredHash(values), nullptr) << "values are named sha256";
  EXPECT_EQ(HashAlgorithmList().FindPreferredHash(values), nullptr);

  // Names with the pgp- prefix are passed over from either end: FirstUsable skips "pgp-sha256" to
  // reach "sha384", LastUsable skips "pgp-sha1" to reach "sha256".
  EXPECT_EQ(std::string(AsStringView(List({"pgp-sha256", "sha384", "sha256"}).FirstUsable().Ref())), "sha384");
  EXPECT_EQ(std::string(AsStringView(List({"sha384", "sha256", "pgp-sha1"}).LastUsable().Ref())), "sha256");

  const std::vector<UStringRef<UTF8>> ranges = {MakeRef("sha512"), MakeRef("sha256"), MakeRef("sha1")};
  // Goes in as the best rank so far and comes out as the new one. The value 3 is one past the last
  // index, so a match at any index improves on it; "SHA256" matches index 1 despite its case.
  std::uint64_t position = 3;
  EXPECT_TRUE(HashAlgorithmList::RankHashText(MakeRef("SHA256:abcd"), ranges, true, position));
  EXPECT_EQ(position, 1u);
  // sha1 ranks at index 2, which is no better than the 1 already held, so it is refused. With
  // false the held rank is not a limit and position moves to 2.
  EXPECT_FALSE(HashAlgorithmList::RankHashText(MakeRef("sha1:abcd"), ranges, true, position));
  EXPECT_TRUE(HashAlgorithmList::RankHashText(MakeRef("sha1:abcd"), ranges, false, position));
  EXPECT_EQ(position, 2u);
  EXPECT_FALSE(HashAlgorithmList::RankHashText(MakeRef(":abcd"), ranges, true, position));
}

TEST_F(AllowedHashAlgorithmsTest, UpgradePutsStrongerDefaultsFirst) {
  using V = std::vector<std::string>;
  // The stronger defaults go in front of what is there: "sha1" gains both sha384 and sha256. A
  // list that already starts with sha384 stays unchanged, even though it lacks sha256.
  const struct {
    std::initializer_list<const char*> before;
    V after;
  } cases[] = {
      {{"sha256"}, {"sha384", "sha256"}},
      {{"sha1"}, {"sha384", "sha256", "sha1"}},
      {{"sha384", "sha1"}, {"sha384", "sha1"}},
  };
  for (const auto& c : cases) {
    // Without true here, the filter would remove sha1 before the upgrade saw it.
    allowed_.SetLists(HashAlgorithmList(), List(c.before), true);
    allowed_.UpgradeSignatureAlgorithms();
    EXPECT_EQ(Names(allowed_.GetSignatureAlgorithms()), c.after);
  }
}

TEST_F(AllowedHashAlgorithmsTest, ReadersSeeOneListOrTheOther) {
  using V = std::vector<std::string>;
  // The two lists differ in length and share no name, so a read that mixed them could not pass for
  // either.
  const HashAlgorithmList a = List({"sha512", "sha256"});
  const HashAlgorithmList b = List({"sha1", "sha224", "sha384"});
  std::atomic<bool> mixed{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) allowed_.SetLists(i % 2 ? a : b, a, false);
  });
  for (int i = 0; i < 2000; ++i) {
    const V seen = Names(allowed_.GetDownloadAlgorithms());
    // The third accepted list is the default one, which the reader can still see before the
    // writer's first SetLists.
    if (seen != V{"sha512", "sha256"} && seen != V{"sha1", "sha224", "sha384"} &&
        seen != V{"sha512", "sha256", "sha1"}) {
      mixed = true;
    }
  }
  writer.join();
  EXPECT_FALSE(mixed);
}

// Keeps the messages in the order they arrive and ignores the other two arguments. IsEnabled
// answers true for everything, so nothing is held back before Dispatch.
class LineRecorder : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8>, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(mutex);
    lines.emplace_back(AsStringView(message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(AllowedHashAlgorithmsTest, MastheadListsReplaceOnlyWhatDiffersAndAreLogged) {
  auto recorder = std::make_shared<LineRecorder>();
  // The previous sink is kept so that it can be put back at the end; otherwise later tests would
  // log into this recorder.
  auto previous = InstallLogSink(recorder);
  // The defaults again: no change, no line.
  EXPECT_FALSE(ApplyAllowedHashAlgorithms(AllowedHashAlgorithms::DefaultDownloadAlgorithms(),
                                          AllowedHashAlgorithms::DefaultSignatureAlgorithms()));
  // Other spellings of the same digests in the same order are no change either.
  EXPECT_FALSE(ApplyAllowedHashAlgorithms(List({"SHA-512", "sha256", "SHA1"}), List({"sha-384", "SHA256"})));
  EXPECT_TRUE(recorder->lines.empty());
  // The same digests in another order are.
  EXPECT_TRUE(ApplyAllowedHashAlgorithms(List({"sha256", "sha512", "sha1"}), List({"sha1", "sha256"})));
  // The lines show the lists after filtering: sha1 was passed for signatures, yet that line names
  // sha256 alone. The signature line comes first.
  EXPECT_EQ(recorder->lines, (std::vector<std::string>{"Signature Algorithms: sha256",
                                                       "Download Algorithms: sha256, sha512, sha1"}));
  // sha1 never enters the signature list, so the same masthead differs again.
  EXPECT_TRUE(ApplyAllowedHashAlgorithms(List({"sha256", "sha512", "sha1"}), List({"sha1", "sha256"})));
  InstallLogSink(previous);
}

}  // namespace
