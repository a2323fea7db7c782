#pragma once
// StandInMailbox: what a parent answers about mailboxes, added to a
// StandInParent. It keeps a mailbox store of its own (computers' signed
// records, files by digest, signer certificates, an action-site epoch),
// answers POST "/mailbox-request" (the request inflated when deflated) with
// the binary response the relay's own writer makes for the asked computers,
// and serves "/mailbox/files/<d1>/<d2>/<digest>" and
// "/mailbox/certificates/<n>.crt" from the store.
//
//   StandInParent parent;
//   StandInMailbox mailboxes(parent);
//   mailboxes.PutFile(3, "content", {{"Type", "FILE"}});
//   mailboxes.PutComputer(record);             // record.files names file 3
//   ... relay gathers ...
//   mailboxes.Requests()[0].mailboxVersions    // what the relay asked
//
// Faults for tests: ServeWrongBytes (a file whose content does not match its
// digest), and any file or certificate left out of the store answers 404.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "StandInParent.h"
#include "mailbox/MailboxMessages.h"

namespace standin {

class StandInMailbox {
 public:
  explicit StandInMailbox(StandInParent& parent);
  StandInMailbox(const StandInMailbox&) = delete;
  StandInMailbox& operator=(const StandInMailbox&) = delete;

  void SetEpoch(MailboxEpoch epoch);
  // The file under its SHA-1 digest (or the given algorithm's), with the
  // attributes that become its listing headers. Returns the digest.
  OpenSSLHashValue PutFile(std::uint64_t fileID, const std::string& content,
                           std::vector<MailboxAttribute> attributes, std::int32_t algorithm = 64);
  void PutCertificate(std::uint32_t number, const std::string& pem);
  // Added or replaced; answered when asked for with an older version.
  void PutComputer(const ComputerMailbox& record);
  // The file is served with other bytes than its digest says.
  void ServeWrongBytes(std::uint64_t fileID, const std::string& bytes);

  // The requests received, decoded, in arrival order.
  std::vector<MailboxRequest> Requests();

 private:
  std::optional<ScriptedAnswer> Respond(const RecordedRequest& request);
  std::optional<ScriptedAnswer> AnswerRequest(const RecordedRequest& request);

  std::mutex mutex_;
  MailboxEpoch epoch_;                                   // mutex_
  std::map<std::uint64_t, MailboxFileInfo> files_;       // mutex_
  std::map<std::string, std::string> fileBytes_;         // by digest text; mutex_
  std::map<std::uint32_t, std::string> certificates_;    // mutex_
  std::map<std::uint64_t, ComputerMailbox> computers_;   // mutex_
  std::vector<MailboxRequest> requests_;                 // mutex_
};

}  // namespace standin
