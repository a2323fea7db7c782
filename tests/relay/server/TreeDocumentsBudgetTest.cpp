// What the tree's own JSON documents take of the JSON readers' shared
// budget, read as the relay's roads read them, against the parts of it that
// the constants in JSONMemoryBudget.h set: a relay registered below holds
// its full status and a bulk registration of 10,000 computers at once within
// a relay's part, one that claimed to be a relay leaves a whole part to a
// real one, and the room that strangers and relays below never take holds
// what this machine and the parent read meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "formats/json/JSONMemoryBudget.h"
#include "formats/json/JSONParser.h"
#include "forwarding/reports/RelayStatus.h"
#include "http/server/HTTPHeaderMap.h"
#include "mailbox/MailboxMessages.h"
#include "mailbox/MailboxPlugIn.h"
#include "notifications/IncomingNotificationPlugIn.h"
#include "registration/BulkClientRegisterPlugIn.h"
#include "registration/BulkRegistrationDocuments.h"
#include "registration/RegistrationRequest.h"
#include "settings/ConstDataReader.h"
#include "sites/archives/ZlibFilters.h"

namespace tree_documents_budget_test {

namespace {

ConstDataReader ReaderOf(const std::string& bytes) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return ConstDataReader(begin, begin + bytes.size());
}

// The relay statuses of a large subtree: `relays` relays below the child,
// the child among them, each expecting `sites` gathered sites.
std::string RelayStatus(std::size_t relays, std::size_t sites) {
  std::string text = "[";
  for (std::size_t c = 0; c < relays; ++c) {
    text += (c ? ",{\"ComputerID\":" : "{\"ComputerID\":") + std::to_string(1000 + c) + ",\"Status\":[";
    for (std::size_t s = 0; s < sites; ++s)
      text += std::string(s ? "," : "") +
              R"({"SiteURL":"http://relayroot.example.com:52311/cgi-bin/bfgather.exe/customsite_)" +
              std::to_string(s) + R"(","SiteVersion":)" + std::to_string(100 + s) + "}";
    text += "]}";
  }
  return text + "]";
}

// A bulk registration of `count` clients, each as a relay below writes it
// for a client that registered with its signature, MAC list, hardware and
// deployment headers and one adapter.
std::string BulkRegistration(std::size_t count) {
  std::vector<ClientDataEntry> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    HTTPHeaderMap headers;
    headers.Add(MakeRef("x-veltro-zorezazo-register-signature"), MakeRef(std::string(344, 'S')));
    headers.Add(MakeRef("x-veltro-zorezazo-register-mac-list"),
                MakeRef("00-11-22-33-44-55;00-11-22-33-44-56;00-11-22-33-44-57"));
    headers.Add(MakeRef("x-veltro-zorezazo-register-hardware-info"), MakeRef(std::string(120, 'h')));
    headers.Add(MakeRef("x-veltro-zorezazo-deployment-serial-number"), MakeRef("12345"));
    const std::string query = "RequestType=RegisterMe60&ClientVersion=11.0.1.44&Body=" + std::to_string(20000 + i) +
                              "&SequenceNumber=17&ParentID=4711&AdapterInfo=00-11-22-33-44-55_10.1.0.0%2F16_10.1." +
                              std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "_0";
    BuildBulkRegistrationEntry(ParseRegistrationRequest(MakeRef(query), headers), entries[i], headers);
  }
  return std::string(AsStringView(WriteBulkRegistrationRequest(entries).Ref()));
}

// The parent's answer to a bulk registration of `count`: one registration
// answer text each.
std::string BulkAnswer(std::size_t count) {
  std::vector<CopiedUString<UTF8>> texts;
  for (std::size_t i = 0; i < count; ++i) {
    texts.emplace_back(MakeRef("Success\r\n" + std::to_string(20000 + i) +
                               "\r\n10.1.0.1\r\n52311\r\n11.0.1.44\r\n4711\r\n1\r\n0\r\n00-11-22-33-44-55_10.1.0.0/16_"
                               "10.1.0.1_0\r\n"));
  }
  return std::string(AsStringView(WriteBulkRegistrationAnswer(texts).Ref()));
}

// A notification from the parent of `values` JSON values.
std::string Notification(std::uint64_t values) {
  std::string text = R"({"indexedDownloads":[)";
  for (std::uint64_t i = 0; i + 3 < values; ++i) text += (i ? "," : "") + std::to_string(1000000 + i);
  return text + "]}";
}

// A mailbox-request for a whole batch of computers.
std::string MailboxRequest() {
  std::string text = R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[)";
  for (std::size_t i = 0; i < MailboxRequestBatchSize; ++i)
    text += std::string(i ? "," : "") + R"({"computerID":)" + std::to_string(20000 + i) + R"(,"version":"3,1"})";
  return text + R"(],"clientVersions":[]})";
}

// The most a reader of the document holds at once, read as its road reads
// it: through `read`, from a budget of its own.
template <class Read>
std::uint64_t Peak(Read read) {
  JSONMemoryBudget unlimited(std::numeric_limits<std::uint64_t>::max());
  JSONBudgetShare share(unlimited);
  read(share);
  return share.Peak();
}

// A relay status as the "relay-status" road reads it: deflated, as relays
// post it.
std::uint64_t StatusPeak(const std::string& text) {
  const std::string deflated = ZlibCompressText(ByteRange(std::string_view(text)));
  return Peak([&](JSONBudgetShare& share) {
    ConstDataReader body = ReaderOf(deflated);
    RelayStatusEntries entries;
    (void)ReadRelayStatusBody(body, true, MaxRelayStatusBodySize, MaxRelayStatusValues, share, entries);
  });
}

// The bulk road keeps the body's text while it parses the tree; the text's
// block grows by doubling from 64 KiB up to the declared length, the old
// and the new block held together for a moment.
std::uint64_t BulkPeak(const std::string& text) {
  std::uint64_t block = 64u << 10;
  while (2 * block < text.size()) block *= 2;
  const std::uint64_t tree =
      Peak([&](JSONBudgetShare& share) { (void)ParseJSON(MakeRef(text), MaxBulkRegistrationValues(10000), share); });
  return std::max<std::uint64_t>(block + text.size(), text.size() + tree);
}

std::uint64_t ParsePeak(const std::string& text, std::uint64_t valueLimit) {
  return Peak([&](JSONBudgetShare& share) { (void)ParseJSON(MakeRef(text), valueLimit, share); });
}

std::string MiB(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

TEST(TreeDocumentsBudget, TheTreesDocumentsFitTheirParts) {
  // What a real child sends: its full status (as many statuses as the map
  // waiting for the parent holds, a large relay's: 25,000 relays below it
  // with nine sites each), a bulk registration of as many computers as one
  // may hold (BulkRegistrationEntryLimit), and that bulk registration at
  // once with the status of a subtree of a thousand relays with twenty
  // sites each.
  const std::uint64_t full = StatusPeak(RelayStatus(MaxRelayStatusEntries / 10, 9));
  const std::uint64_t status = StatusPeak(RelayStatus(1000, 20));
  const std::uint64_t bulk = BulkPeak(BulkRegistration(10000));
  EXPECT_LE(full, SharedJSONBudgetPerRelay) << "a relay's part holds a real child's full status (" << MiB(full) << ")";
  EXPECT_LE(status + bulk, SharedJSONBudgetPerRelay)
      << "a relay's part holds a real child's status (" << MiB(status) << ") and bulk registration (" << MiB(bulk)
      << ") at once";
  // A relay's part is never the whole, and one that claimed to be a relay
  // leaves a whole part to a real one beside it.
  EXPECT_LE(2 * SharedJSONBudgetPerRelay, SharedJSONBudgetBytes - SharedJSONBudgetOwnReserve);
  // What this machine and the parent read meanwhile: the parent's answer
  // to the child's bulk registration, a notification of a hundred thousand
  // values, and the agent's mailbox-request.
  const std::uint64_t answer = ParsePeak(BulkAnswer(10000), 2 + 10000);
  const std::uint64_t notification = Peak([&](JSONBudgetShare& share) {
    const std::string text = Notification(100000);
    ConstDataReader body = ReaderOf(text);
    (void)ReadNotificationBody(body, HTTPHeaderMap(), NotificationBodySizeLimit(), MaxNotificationValues, share);
  });
  const std::uint64_t mailbox = ParsePeak(MailboxRequest(), MaxMailboxRequestValues);
  EXPECT_LE(answer + notification + mailbox, SharedJSONBudgetOwnReserve)
      << "the parent's answer (" << MiB(answer) << "), its notification (" << MiB(notification)
      << ") and this machine's mailbox-request (" << MiB(mailbox) << ")";
}

}  // namespace tree_documents_budget_test
