// The key exchange's password check, its one-time passwords file, the
// request options and the parent URL, without a server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "relay/RelayTestSupport.h"
#include "crypto/CryptoTestSupport.h"
#include "formats/url/URLInfo.h"
#include "foundation/streams/Codecs.h"
#include "http/server/CGIParameterMgr.h"
#include "http/server/HTTPHeaderMap.h"
#include "forwarding/upstream/CertificateRequestOptions.h"
#include "forwarding/upstream/KeyExchangePlugIn.h"
#include "forwarding/upstream/PasswordProtectedRequestHelper.h"
#include "settings/TypedSettings.h"
#include "protected/ProtectedValueStore.h"
#include "protected/TextProtection.h"
#include "support/TestSupport.h"

namespace key_exchange_test {

namespace {

using namespace relaytest;

std::string Base64(const std::string& text) {
  return Base64Encode(ByteRange(text.data(), text.data() + text.size()));
}

// The header name is in lower case here and capitalised in the hand-made headers further down, so
// the check has to find it in either spelling.
HTTPHeaderMap Basic(const std::string& user, const std::string& password) {
  HTTPHeaderMap headers;
  headers.Add(MakeRef("authorization"), MakeRef("Basic " + Base64(user + ":" + password)));
  return headers;
}

IPAddress Address(const char* text) { return IPAddress::ParseText(MakeRef(text)); }

TEST(BasicCredentials, DecodeSplitsAtTheFirstColonAndSkipsForeignCharacters) {
  struct Case {
    std::string text;
    bool decoded;
    std::string user, password;
  };
  // Only the first colon separates: "tolvu:a:b:" gives the user "tolvu" and the password "a:b:".
  // An empty user or password still decodes; judging it is left to the password check. Without a
  // colon there is no result, and "!!!" holds no Base64 characters to decode.
  const Case cases[] = {
      {Base64("tolvu:pw"), true, "tolvu", "pw"},
      {Base64("tolvu:a:b:"), true, "tolvu", "a:b:"},
      {Base64("tolvu:"), true, "tolvu", ""},
      {Base64(":x"), true, "", "x"},
      {" " + Base64("tolvu:pw") + "\r\n", true, "tolvu", "pw"},
      {Base64("no colon"), false, "", ""},
      {"", false, "", ""},
      {"!!!", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = DecodeBasicCredentials(MakeRef(c.text));
    // Has to end the test on a mismatch, because the lines below dereference the optional.
    ASSERT_EQ(result.has_value(), c.decoded);
    if (!c.decoded) continue;
    EXPECT_EQ(AsStringView(result->first.Ref()), c.user);
    EXPECT_EQ(AsStringView(result->second.Ref()), c.password);
  }
}

TEST(OneTimePasswordLines, EveryEqualLineGoesTheOthersStayInOrder) {
  struct Case {
    std::string content, password;
    bool matched;
    std::string rest;
  };
  // The remaining lines are written with LF even if the input lacked it: "a\nb" without b is
  // "a\n". Removing the sole line succeeds with an empty rest, so the return value and not rest
  // tells whether there was a match.
  const Case cases[] = {
      {"a\nb\na\nc\n", "a", true, "b\nc\n"},
      {"a\nb", "b", true, "a\n"},           // a last line without LF counts
      {"a\r\nb\n", "a", false, ""},         // nothing is trimmed
      {"a\r\nb\n", "a\r", true, "b\n"},
      {"a\n\nb\n", "", false, ""},          // a blank line is no password
      {"only\n", "only", true, ""},
      {"", "a", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content + "|" + c.password);
    std::string rest;
    ASSERT_EQ(RemovePasswordLines(c.content, c.password, rest), c.matched);
    // rest is compared only after a match; for the other cases the table's empty string is a
    // filler.
    if (c.matched) { EXPECT_EQ(rest, c.rest); }
  }
}

class PasswordCheck : public ::testing::Test {
 protected:
  PasswordCheck() {
    // Has to exist before WriteFile puts the password file there, and before FilesInStorage walks
    // it, since directory_iterator throws on a missing directory.
    std::filesystem::create_directories(root_ / "storage");
    root_.WriteRelayConfig({});
  }
  FileLocation File() const { return FileLocation(MakeRef(root_ / "storage/KeyExchangePasswords")); }
  std::string FileText() const { return testsupport::ReadFileBytes(root_ / "storage/KeyExchangePasswords"); }
  void WriteFile(const std::string& text) const {
    testsupport::WriteFileBytes(root_ / "storage/KeyExchangePasswords", text);
  }
  // Counts whatever lies beside the password file, so that a leftover from rewriting it shows up.
  std::size_t FilesInStorage() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root_ / "storage")) ++count;
    return count;
  }
  // Passes no password in, so the helper depends on the one-time file, the setting and the
  // protected value of these names.
  PasswordProtectedRequestHelper FromSettings() {
    return PasswordProtectedRequestHelper(File(), MakeRef("KeyExchangePassword"),
                                          MakeRef("VLTRelay_Comm_KeyExchangePassword"));
  }

  PrivateRoot root_;
  const IPAddress client_ = Address("192.0.2.7");
};

TEST_F(PasswordCheck, WithoutAnyPasswordNothingIsAllowedWhateverTheCredentials) {
  PasswordProtectedRequestHelper check = FromSettings();
  EXPECT_EQ(check.CheckAuthorization(HTTPHeaderMap(), client_), PasswordCheckResult::NotAllowed);
  // An empty password must not match one that was never set.
  EXPECT_EQ(check.CheckAuthorization(Basic("tolvu", ""), client_), PasswordCheckResult::NotAllowed);
}

TEST_F(PasswordCheck, MalformedOrWrongCredentialsAreRejected) {
  // The password is handed in directly here, and no one-time file exists.
  PasswordProtectedRequestHelper check(File(), MakeRef("KeyExchangePassword"),
                                       MakeRef("VLTRelay_Comm_KeyExchangePassword"), CopiedUString<UTF8>(MakeRef("pw")));
  HTTPHeaderMap bearer;
  bearer.Add(MakeRef("Authorization"), MakeRef("Bearer " + Base64("tolvu:pw")));
  // The scheme is compared with its case, unlike the header name: "basic" is refused with
  // credentials that "Basic" would get accepted.
  HTTPHeaderMap lowerScheme;
  lowerScheme.Add(MakeRef("Authorization"), MakeRef("basic " + Base64("tolvu:pw")));
  HTTPHeaderMap noColon;
  noColon.Add(MakeRef("Authorization"), MakeRef("Basic " + Base64("tolvu")));
  for (const HTTPHeaderMap* headers : {&bearer, &lowerScheme, &noColon}) {
    EXPECT_EQ(check.CheckAuthorization(*headers, client_), PasswordCheckResult::Rejected);
  }
  EXPECT_EQ(check.CheckAuthorization(HTTPHeaderMap(), client_), PasswordCheckResult::Rejected);
  EXPECT_EQ(check.CheckAuthorization(Basic("Tolvu", "pw"), client_), PasswordCheckResult::Rejected);
  EXPECT_EQ(check.CheckAuthorization(Basic("tolvu", "pW"), client_), PasswordCheckResult::Rejected);
  // With this one, client_ has been rejected seven times. FailureLimit must lie above the number
  // of these that count as failures, or the right password below would be refused too.
  EXPECT_EQ(check.CheckAuthorization(Basic("tolvu", "pw "), client_), PasswordCheckResult::Rejected);
  // The configured password is not used up.
  EXPECT_EQ(check.CheckAuthorization(Basic("tolvu", "pw"), client_), PasswordCheckResult::Accepted);
  EXPECT_EQ(check.CheckAuthorization(Basic("tolvu", "pw"), client_), PasswordCheckResult::Accepted);
}

TEST_F(PasswordCheck, AOneTimePasswordIsAcceptedByExactlyOneOfManyConcurrentRequests) {
  // "shared" stands twice and the last line has no LF. The first match removes both lines, so two
  // copies still admit one request and not two.
  WriteFile("first\nshared\nmiddle\nshared\nlast");
  PasswordProtectedRequestHelper check = FromSettings();
  constexpr int Requests = 24;
  std::atomic<int> accepted{0}, rejected{0};
  // Holds the threads back until the last one is created, so that their checks overlap as far as
  // possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < Requests; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // Distinct addresses: the limit on failures is not what stops them.
      const IPAddress from = Address(("198.51.100." + std::to_string(i + 1)).c_str());
      while (!go) std::this_thread::yield();
      const PasswordCheckResult result = check.CheckAuthorization(Basic("tolvu", "shared"), from);
      (result == PasswordCheckResult::Accepted ? accepted : rejected)++;
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(rejected, Requests - 1);
  // "last" has gained an LF from the rewrite, and the others have kept their order.
  EXPECT_EQ(FileText(), "first\nmiddle\nlast\n");
  EXPECT_EQ(FilesInStorage(), 1u) << "no temporary file is left behind";

  // The others stay usable, each once; a wrong one changes nothing.
  const std::filesystem::file_time_type before = std::filesystem::last_write_time(root_ / "storage/KeyExchangePasswords");
  EXPECT_EQ(check.CheckAuthorization(Basic("tolvu", "nope"), client_), PasswordCheckResult::Rejected);
  // An unchanged time shows that the file was not even rewritten with the same content.
  EXPECT_EQ(std::filesystem::last_write_time(root_ / "storage/KeyExchangePasswords"), before);
  EXPECT_EQ(check.CheckAuthorization(Basic("tolvu", "last"), client_), PasswordCheckResult::Accepted);
  EXPECT_EQ(check.CheckAuthorization(Basic("tolvu", "last"), client_), PasswordCheckResult::Rejected);
  EXPECT_EQ(FileText(), "first\nmiddle\n");
}

TEST_F(PasswordCheck, AnAddressThatGuessesTooOftenIsRefusedForAWhileOthersAreNot) {
  WriteFile("one\ntwo\n");
  PasswordProtectedRequestHelper check = FromSettings();
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  // The lambda refers to now, so the later addition moves the helper's clock without any waiting.
  check.SetClockForTesting([&] { return now; });
  const IPAddress guesser = Address("203.0.113.9");
  for (std::uint32_t i = 0; i < PasswordProtectedRequestHelper::FailureLimit; ++i) {
    EXPECT_EQ(check.CheckAuthorization(Basic("tolvu", "guess" + std::to_string(i)), guesser),
              PasswordCheckResult::Rejected);
  }
  // Even the right password is refused from there, and is not used up.
  EXPECT_EQ(check.CheckAuthorization(Basic("tolvu", "one"), guesser), PasswordCheckResult::Rejected);
  EXPECT_EQ(FileText(), "one\ntwo\n");
  // An honest client elsewhere is served meanwhile.
  EXPECT_EQ(check.CheckAuthorization(Basic("tolvu", "one"), client_), PasswordCheckResult::Accepted);
  // Exactly one window later the address is served again, so the boundary itself counts as
  // expired. "two" is tried because client_ has used up "one".
  now += PasswordProtectedRequestHelper::FailureWindow;
  EXPECT_EQ(check.CheckAuthorization(Basic("tolvu", "two"), guesser), PasswordCheckResult::Accepted);
}

TEST_F(PasswordCheck, APlainPasswordSettingMovesIntoTheProtectedStoreOnFirstUse) {
  // Needed before the helper encrypts the setting for the protected store.
  testsupport::EnsureCryptoSetUp();
  root_.WriteRelayConfig({{RelaySettingSection("VLTRelay", "Comm", "KeyExchangePassword"), {{"value", "s3cret"}}}});
  PasswordProtectedRequestHelper check = FromSettings();
  // A failed attempt is enough to move the setting; it does not wait for the right password.
  EXPECT_EQ(check.CheckAuthorization(Basic("tolvu", "wrong"), client_), PasswordCheckResult::Rejected);
  EXPECT_EQ(ConfigurationString(2, "VLTRelay", "Comm", "KeyExchangePassword", "").Value().IsEmpty(), true);
  const CopiedUString<UTF8> stored = GetProtectedValue(MakeRef("VLTRelay_Comm_KeyExchangePassword"), true);
  EXPECT_EQ(textobfuscator::GetProtectionKind(stored.Ref()), textobfuscator::EncryptedKind);
  // Reading the setting as empty is not enough: the plain text must be gone from the file as well.
  EXPECT_EQ(testsupport::ReadFileBytes(root_ / "var/opt/VLTRelay/vltrelay.config").find("s3cret"), std::string::npos);
  // The same helper accepts the password after the move, now that the setting is empty.
  EXPECT_EQ(check.CheckAuthorization(Basic("tolvu", "s3cret"), client_), PasswordCheckResult::Accepted);
}

TEST(CertificateRequestOptionsTest, TruthValuesAndKindsFollowTheParameters) {
  struct Case {
    const char* query;
    bool customCA;
  };
  // A missing or empty value, "0" and "false" mean no. Anything else here means yes, even "False",
  // because the case counts.
  const Case cases[] = {{"", false},           {"CustomCACapable", false},       {"CustomCACapable=", false},
                        {"CustomCACapable=0", false}, {"CustomCACapable=false", false}, {"CustomCACapable=False", true},
                        {"CustomCACapable=2", true},  {"CustomCACapable=1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string text = std::string("http://relay/key-exchange?") + c.query;  // URLInfo borrows it
    const URLInfo url(MakeRef(text));
    EXPECT_EQ(ReadKeyExchangeOptions(url, false).customCACapable, c.customCA);
  }
  // A string literal lasts as long as the program, so the borrowed text needs no variable of its
  // own.
  const URLInfo bulk(MakeRef("http://r/key-exchange?BulkExchange=1&CertificateRefreshCapable=1"));
  const CertificateRequestOptions exchange = ReadKeyExchangeOptions(bulk, true);
  EXPECT_EQ(exchange.kind, CertificateRequestKind::BulkExchange);
  EXPECT_TRUE(exchange.certificateRefreshCapable);
  EXPECT_TRUE(exchange.fromLoopback);
  EXPECT_EQ(ReadKeyExchangeOptions(URLInfo(MakeRef("http://r/key-exchange")), false).kind,
            CertificateRequestKind::KeyExchange);

  const CGIParameterMgr relay(URLInfo(MakeRef("http://r/client-certificate-relay?computer-id=12&BulkExchange=1")));
  EXPECT_EQ(ReadCertificateUpdateOptions(relay, true, false).kind, CertificateRequestKind::BulkExchange);
  // BulkExchange=1 changes the kind of a certificate update above, but a token update stays a
  // token update.
  const CGIParameterMgr update(URLInfo(MakeRef("http://r/x?computer-id=12&computer-dns=a.example&BulkExchange=1")));
  const CertificateRequestOptions token = ReadTokenUpdateOptions(update, MakeRef("t"), false);
  EXPECT_EQ(token.kind, CertificateRequestKind::TokenUpdate);
  EXPECT_EQ(AsStringView(token.computerDNS.Ref()), "a.example");
  EXPECT_EQ(AsStringView(token.token.Ref()), "t");
  // computer-dns does not stand in for computer-id, whose absence raises the exception.
  const CGIParameterMgr anonymous(URLInfo(MakeRef("http://r/x?computer-dns=a")));
  EXPECT_THROW(ReadCertificateUpdateOptions(anonymous, false, false), URLParameterNotFound);

  EXPECT_EQ(AsStringView(MakeRelayCertificateOptions(0, MakeRef("h")).computerID.Ref()), "0");
  // This is 2^64 - 1, the largest 64-bit value; handled as a signed number it would come out as
  // -1. The 0 above gives "0" and not an empty ID.
  const CertificateRequestOptions own = MakeRelayCertificateOptions(18446744073709551615ull, MakeRef("h"));
  EXPECT_EQ(AsStringView(own.computerID.Ref()), "18446744073709551615");
  EXPECT_EQ(own.kind, CertificateRequestKind::RelayCertificateUpdate);
  EXPECT_TRUE(own.certificateRefreshCapable);
  EXPECT_FALSE(own.customCACapable);
}

TEST(ParentKeyExchangeURL, KeepsTheParentsAuthorityAndCarriesOnlyTheFlagsThatApply) {
  PrivateRoot root;
  root.WriteRelayConfig({});
  EXPECT_THROW(MakeParentKeyExchangeURL(CertificateRequestOptions(), false), ParentMissingException);
  // Path, query and fragment are there to be dropped: "a=b" must not go up, whereas the deletion
  // and signature URLs keep the configured query.
  root.WriteRelayConfig({{RelaySettingSection("Keystone Server", "ClientRegister", "ParentRelayURL"),
                          {{"value", "https://parent.example:52311/cgi-bin/register.exe?a=b#f"}}}});
  struct Case {
    bool refresh, customCA, loopback, needsRefresh;
    std::int32_t kind;
    const char* url;
  };
  // CustomCACapable goes up only beside certificateRefreshCapable or needsRefresh: the third case
  // sets it alone and loses it, the fourth keeps it. The fifth shows that a loopback origin with
  // kind 1 does not bring BulkExchange=1, which the second gets with kind 5.
  const Case cases[] = {
      {false, false, false, false, 1, "https://parent.example:52311/key-exchange"},
      {true, true, true, false, 5,
       "https://parent.example:52311/key-exchange?CertificateRefreshCapable=1&CustomCACapable=1&BulkExchange=1"},
      {false, true, false, false, 1, "https://parent.example:52311/key-exchange"},
      {false, true, false, true, 1, "https://parent.example:52311/key-exchange?CustomCACapable=1"},
      {false, false, true, true, 1, "https://parent.example:52311/key-exchange"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    CertificateRequestOptions options;
    options.certificateRefreshCapable = c.refresh;
    options.customCACapable = c.customCA;
    options.fromLoopback = c.loopback;
    options.kind = c.kind;
    EXPECT_EQ(AsStringView(MakeParentKeyExchangeURL(options, c.needsRefresh).Ref()), c.url);
  }
}

}  // namespace

}  // namespace key_exchange_test
