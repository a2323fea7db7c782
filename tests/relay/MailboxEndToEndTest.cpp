// The mailbox relay on the real VLTRelay: a computer registers through the
// relay, a child relay asks for its mailbox, the relay fetches it from the
// stand-in parent (request, file and signer certificate), stores it under
// its web root, tells the computer, and answers the child with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "HTTPExchange.h"
#include "ProcessSupport.h"
#include "RelayProcess.h"
#include "RelayTestSupport.h"
#include "StandInMailbox.h"
#include "StandInParent.h"
#include "mailbox/MailboxTestSupport.h"
#include "notifications/NotificationTestSupport.h"
#include "support/TestSupport.h"

namespace mailbox_end_to_end_test {

namespace {

using namespace relaytest;

class RelayMailboxes : public RelayProcessTest {
 protected:
  RelayMailboxes() {
    clients_ = notifytest::BindClients({"127.0.0.2"});
    WriteMasthead();
    WriteConfig(Setting("Keystone Server", "ClientRegister", "ParentRelayURL",
                        parent_.URL("/cgi-bin/zodudiveve/clientregister.exe")) +
                Setting("Keystone Server", "ClientRegister", "UDPMessagePort",
                        clients_.empty() ? "0" : std::to_string(clients_[0]->Port())) +
                Setting("Keystone Server", "ClientRegister", "BatchDelay", "0"));
  }

  HTTPAnswer AskForMailbox(std::uint64_t computer) {
    const std::string body = R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":)" +
                             std::to_string(computer) + R"(,"version":""}],"clientVersions":[]})";
    return Exchange(port_,
                    "POST /mailbox-request HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    false, "", "", "127.0.0.3");
  }

  PrivateEnvironment environment_{root_};
  standin::StandInParent parent_;
  standin::StandInMailbox mailboxes_{parent_};
  std::vector<std::unique_ptr<notifytest::Receiver>> clients_;
  mailboxtest::TestSigner signer_;
};

// A relay killed during a download leaves its temporary in "incoming": the
// next start removes it, before the server answers anyone.
TEST_F(RelayMailboxes, StartUpEmptiesTheUnfinishedDownloads) {
  const std::string incoming = Storage() + "/wwwrootvlt/mailbox/incoming";
  std::filesystem::create_directories(incoming);
  testsupport::WriteFileBytes(incoming + "/veltroAb12Cd", "half a file");
  Start();
  EXPECT_TRUE(std::filesystem::is_directory(incoming)) << Log();
  EXPECT_TRUE(std::filesystem::is_empty(incoming)) << Log();
}

TEST_F(RelayMailboxes, AChildsRequestBringsTheMailboxFromTheParent) {
  ASSERT_EQ(clients_.size(), 1u) << "no port for the loopback client";
  Start();
  const HTTPAnswer registered = Exchange(
      port_, GetRequest("/ClientRegister?RequestType=RegisterMe&Body=4711&SequenceNumber=1&ClientVersion=11.0.1", ""),
      false, "", "", "127.0.0.2");
  ASSERT_EQ(registered.status, 200) << registered.head;
  (void)notifytest::DrainToMark(*clients_[0]);

  const OpenSSLHashValue digest = mailboxes_.PutFile(1, "mailbox file content", {{"Type", "FILE"}});
  mailboxes_.PutCertificate(17, signer_.PEM());
  ComputerMailbox record;
  record.computerID = 4711;
  record.version = ManyVersion{1, 4};
  record.timestamp = 1797048568LL * 1000000;
  record.signatureAlgorithm = 672;
  record.certificate = 17;
  record.files = {{1, {}}};
  record.signature = {1, 2, 3};
  mailboxes_.PutComputer(record);

  // Unknown to the relay: answered empty, and asked of the parent.
  const HTTPAnswer first = AskForMailbox(4711);
  ASSERT_EQ(first.status, 200) << first.head << Log();
  EXPECT_EQ(first.Header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(ReadMailboxResponse(ByteRange(std::string_view(first.body))).computers.empty());

  // The computer is told about its new mailbox.
  bool told = false;
  for (notifytest::Bytes d = clients_[0]->Next(); !d.empty() && !told; d = clients_[0]->Next())
    told = d.size() >= 13 && d[12] == 16;
  EXPECT_TRUE(told) << Log();

  MailboxResponse answer;
  ASSERT_TRUE(EventuallyTrue([&] {
    const HTTPAnswer next = AskForMailbox(4711);
    if (next.status != 200) return false;
    answer = ReadMailboxResponse(ByteRange(std::string_view(next.body)));
    return !answer.computers.empty();
  })) << Log();
  EXPECT_EQ(answer.computers[0].version, (ManyVersion{1, 4}));
  EXPECT_EQ(answer.computers[0].signature, (MailboxBytes{1, 2, 3}));
  ASSERT_EQ(answer.files.count(1), 1u);
  EXPECT_TRUE(answer.files.at(1).sha1 == digest);

  // The request went up deflated, listing the computer with the zero version.
  const std::vector<MailboxRequest> asked = mailboxes_.Requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].mailboxVersions.at(0).computerID, 4711u);
  EXPECT_EQ(asked[0].mailboxVersions.at(0).version, ManyVersion());

  // The file and the certificate are in the file store under the web root.
  const std::string hex = digest.ToNarrowHexString();
  const std::string mailbox = Storage() + "/wwwrootvlt/mailbox";
  EXPECT_EQ(testsupport::ReadFileBytes(mailbox + "/files/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex),
            "mailbox file content");
  EXPECT_EQ(testsupport::ReadFileBytes(mailbox + "/certificates/17.crt"), signer_.PEM());
  EXPECT_TRUE(std::filesystem::is_regular_file(mailbox + "/Mailboxes.db"));

  // A request that is not one is refused without harm.
  const HTTPAnswer wrong = Exchange(port_, GetRequest("/mailbox-request", ""), false, "", "", "127.0.0.3");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace

}  // namespace mailbox_end_to_end_test
