#include "StandInMailbox.h"

#include "formats/json/JSONParser.h"
#include "sites/archives/ZlibFilters.h"

namespace standin {

namespace {

bool HeaderSaysDeflate(const RecordedRequest& request) {
  std::string value = request.Header("Content-Encoding");
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value == "deflate";
}

}  // namespace

StandInMailbox::StandInMailbox(StandInParent& parent) {
  // The responder keeps a pointer to this object, so the mailbox must stay alive, and in place, as
  // long as the parent may call it.
  parent.AddResponder([this](const RecordedRequest& request) { return Respond(request); });
}

void StandInMailbox::SetEpoch(MailboxEpoch epoch) {
  std::lock_guard<std::mutex> hold(mutex_);
  epoch_ = epoch;
}

OpenSSLHashValue StandInMailbox::PutFile(std::uint64_t fileID, const std::string& content,
                                         std::vector<MailboxAttribute> attributes, std::int32_t algorithm) {
  OpenSSLHashReceiver digest(algorithm);
  digest.ReceiveAll(reinterpret_cast<const std::uint8_t*>(content.data()),
                    reinterpret_cast<const std::uint8_t*>(content.data()) + content.size());
  MailboxFileInfo info;
  info.fileID = fileID;
  // Holds the digest of the chosen algorithm, whatever the field's name says.
  info.sha1 = digest.GetHashValue();
  info.attributes = std::move(attributes);
  std::lock_guard<std::mutex> hold(mutex_);
  // Both maps change under one lock, so a reply cannot name a file whose bytes are not there yet.
  // Putting new content under an old ID leaves the old bytes reachable by their own digest.
  fileBytes_[info.sha1.ToNarrowHexString()] = content;
  files_[fileID] = info;
  return info.sha1;
}

void StandInMailbox::PutCertificate(std::uint32_t number, const std::string& pem) {
  std::lock_guard<std::mutex> hold(mutex_);
  certificates_[number] = pem;
}

void StandInMailbox::PutComputer(const ComputerMailbox& record) {
  std::lock_guard<std::mutex> hold(mutex_);
  computers_[record.computerID] = record;
}

void StandInMailbox::ServeWrongBytes(std::uint64_t fileID, const std::string& bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The digest in files_ stays as it was, so the download no longer matches the hash announced for
  // it. An unknown ID makes at() throw.
  fileBytes_[files_.at(fileID).sha1.ToNarrowHexString()] = bytes;
}

std::vector<MailboxRequest> StandInMailbox::Requests() {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

std::optional<ScriptedAnswer> StandInMailbox::Respond(const RecordedRequest& request) {
  // Must come before the lock below: AnswerRequest locks mutex_ itself, and a std::mutex cannot be
  // locked twice by one thread.
  if (request.path == "/mailbox-request" && request.method == "POST") return AnswerRequest(request);
  const std::string files = "/mailbox/files/";
  const std::string certificates = "/mailbox/certificates/";
  std::lock_guard<std::mutex> hold(mutex_);
  if (request.path.starts_with(files)) {
    const std::string name = request.path.substr(request.path.rfind('/') + 1);
    const auto found = fileBytes_.find(name);
    // The first four digits must be repeated as folders: "abcdef" is found only at
    // /mailbox/files/ab/cd/abcdef. An unknown name stops at the first test, so the substr calls
    // see only stored digests.
    if (found == fileBytes_.end() || request.path != files + name.substr(0, 2) + "/" + name.substr(2, 2) + "/" + name)
      return ScriptedAnswer{.status = 404};
    return ScriptedAnswer{.status = 200, .body = found->second};
  }
  if (request.path.starts_with(certificates)) {
    for (const auto& [number, pem] : certificates_)
      if (request.path == certificates + std::to_string(number) + ".crt") return ScriptedAnswer{.status = 200, .body = pem};
    return ScriptedAnswer{.status = 404};
  }
  return std::nullopt;
}

std::optional<ScriptedAnswer> StandInMailbox::AnswerRequest(const RecordedRequest& request) {
  const std::string json = HeaderSaysDeflate(request) ? ZlibDecompressText(ByteRange(std::string_view(request.body)))
                                                      : request.body;
  const auto* begin = reinterpret_cast<const std::uint8_t*>(json.data());
  MailboxRequest asked;
  try {
    asked = ReadMailboxRequest(ParseJSON(begin, begin + json.size()));
  } catch (...) {
    // Returned before the request is recorded, so Requests() holds only those that could be read.
    return ScriptedAnswer{.status = 400};
  }
  std::lock_guard<std::mutex> hold(mutex_);
  requests_.push_back(asked);
  MailboxResponse response;
  response.version = 2;
  response.actionSiteEpoch = epoch_;
  // Like a parent: what it holds newer than the asker, with its files.
  for (const MailboxVersionEntry& entry : asked.mailboxVersions) {
    const auto found = computers_.find(entry.computerID);
    if (found == computers_.end()) continue;
    // One component in which the asker is behind is enough to send the record.
    if (ManyVersion::AllComponentsAtLeast(entry.version.Components(), found->second.version.Components())) continue;
    response.computers.push_back(found->second);
    for (const MailboxFileRef& ref : found->second.files) {
      const auto file = files_.find(ref.fileID);
      // Keyed by ID, so a file shared by several computers is sent once. A reference without a
      // stored file stays in the computer's record but gets no entry here.
      if (file != files_.end()) response.files[ref.fileID] = file->second;
    }
  }
  return ScriptedAnswer{.status = 200,
                        .headers = {{"Content-Type", "application/octet-stream"}},
                        .body = MailboxResponseBytes(response)};
}

}  // namespace standin
