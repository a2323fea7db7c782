#pragma once
// The download request exchange between relays: the request body (a version
// line "0", then one target a line in its text form) and the answer body (a
// version line "0", then "aid=..,index=..,{alg}={hex}|hash=null,status=Word"
// a line, in the order of the request).
//
//   DownloadRequestTargetList targets = ReadDownloadRequestList(body);
//   DownloadRequestProcessor processor(state, cache);
//   for (auto& t : targets) processor.ProcessDownloadRequest(t);
//   WriteDownloadResponseList(processor.Responses(), sink);
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/digests/HashValue.h"
#include "downloads/cache/DownloadRequestTarget.h"

class DataReader;
class DataReceiver;
class DownloadCache;
class DownloadState;

// One answer.
struct DownloadResponse {
  enum Status : std::int32_t { Available = 0, InProcess = 1, ActiveDownloadsNoSpace = 2 };

  std::optional<OpenSSLHashValue> hash;  // the target's first hash
  std::optional<std::uint32_t> actionID;
  std::optional<std::uint32_t> downloadIndex;
  std::int32_t status = Available;

  friend bool operator==(const DownloadResponse& a, const DownloadResponse& b);
  friend bool operator<(const DownloadResponse& a, const DownloadResponse& b);
};

DownloadResponse MakeDownloadResponse(const DownloadRequestTarget& target, std::int32_t status);

// All targets of a request body, in body order. The first line is the
// version, not checked; empty lines are skipped. NotADownloadRequestTarget
// for the first line that is not a target.
DownloadRequestTargetList ReadDownloadRequestList(DataReader& body);
// The same, but a line that is not a target is handed to `refused` (its
// text, its line number counting from 1) and the others are kept. With a
// limit, a body holding more targets than that is refused whole
// (TooManyDownloadTargets): the lines past the limit are read but neither
// parsed nor kept.
DownloadRequestTargetList ReadDownloadRequestListSkipping(
    DataReader& body, const std::function<void(const std::string& line, std::uint64_t number)>& refused,
    std::optional<std::uint64_t> maxTargets = std::nullopt);

// A download request over one of the limits on targets.
class TooManyDownloadTargets : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// An answer body that is not a list of answers.
class InvalidDownloadResponseList : public DebuggableException {};

// The answers of a body: the first line is the version, not checked; empty
// lines are skipped; every other line is "aid=..,index=..,{alg}={hex}" (or
// "hash=null") ",status=Word". "NotAvailable" reads as InProcess. Any other
// line or word makes the whole body unreadable.
std::vector<DownloadResponse> ReadDownloadResponseList(std::string_view body);

// One answer line (InvalidDownloadResponseList when it is not one), and
// its text without a line end.
DownloadResponse ParseDownloadResponse(UStringRef<UTF8> line);
CopiedUString<UTF8> DownloadResponseToString(const DownloadResponse& response);
std::string DownloadResponseLine(const DownloadResponse& response);

// "0\n" and one line per answer, each ended by LF.
void WriteDownloadResponseList(const std::vector<DownloadResponse>& responses, DataReceiver& sink);
// A request body: "0\n" and one target text per line, each ended by LF.
void WriteDownloadRequestTargetList(const DownloadRequestTargetList& targets, DataReceiver& sink);

// Sorts the targets of one request: the answers, the targets this relay
// must ask its parent for, and the targets it holds without a record of them.
class DownloadRequestProcessor {
 public:
  DownloadRequestProcessor(DownloadState& state, DownloadCache& cache) : state_(state), cache_(cache) {}

  // Never throws: an unexpected failure is logged ("critical") and the
  // target keeps what was added for it before the failure.
  void ProcessDownloadRequest(const DownloadRequestTarget& target);

  const std::vector<DownloadResponse>& Responses() const { return responses_; }
  DownloadRequestTargetList& UpstreamTargets() { return upstream_; }
  DownloadRequestTargetList& TargetsToQueue() { return toQueue_; }

 private:
  DownloadState& state_;
  DownloadCache& cache_;
  std::vector<DownloadResponse> responses_;
  DownloadRequestTargetList upstream_;
  DownloadRequestTargetList toQueue_;
};
