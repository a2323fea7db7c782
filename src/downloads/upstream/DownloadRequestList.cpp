#include "downloads/upstream/DownloadRequestList.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "downloads/cache/DownloadState.h"
#include "downloads/upstream/TargetAvailability.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/streams/LineFraming.h"
#include "foundation/streams/LineReceivers.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"

namespace {

// Lines after the first are targets; the first is the list's version.
class TargetLines : public LineReceiver {
 public:
  explicit TargetLines(const std::function<void(const std::string&, std::uint64_t)>* refused,
                       std::optional<std::uint64_t> maxTargets = std::nullopt)
      : refused_(refused), maxTargets_(maxTargets) {}

  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override {
    if (number_ > 0) line_.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  }
  void LineEnd(std::uint64_t, std::uint64_t) override { Finish(); }
  void End(std::uint64_t) override {
    if (!line_.empty()) Finish();
  }

  DownloadRequestTargetList targets;
  bool overflow = false;

 private:
  void Finish() {
    ++number_;
    if (!line_.empty()) {
      // Past the cap nothing more is kept; the rest of the body is still
      // read, so that the refusal reaches a client that is still sending.
      if (maxTargets_ && targets.size() >= *maxTargets_) {
        overflow = true;
        line_.clear();
        return;
      }
      if (refused_ == nullptr) {
        targets.push_back(ParseDownloadRequestTarget(MakeRef(line_)));
      } else {
        try {
          targets.push_back(ParseDownloadRequestTarget(MakeRef(line_)));
        } catch (const NotADownloadRequestTarget&) {
          (*refused_)(line_, number_);
        }
      }
    }
    line_.clear();
  }

  const std::function<void(const std::string&, std::uint64_t)>* refused_;
  std::optional<std::uint64_t> maxTargets_;
  std::uint64_t number_ = 0;  // lines finished so far
  std::string line_;
};

const char* StatusWord(std::int32_t status) {
  switch (status) {
    case DownloadResponse::Available:
      return "Available";
    case DownloadResponse::InProcess:
      return "InProcess";
    case DownloadResponse::ActiveDownloadsNoSpace:
      return "ActiveDownloadsNoSpace";
    default:
      return "Unknown";
  }
}

std::string Optional(const std::optional<std::uint32_t>& value) {
  return value ? std::to_string(*value) : std::string("null");
}

// -1, 0, 1 by presence (present first) then value; for the answer order.
template <class T>
int CompareOptional(const std::optional<T>& a, const std::optional<T>& b) {
  if (a && b) return *a < *b ? -1 : (*b < *a ? 1 : 0);
  if (a) return -1;
  if (b) return 1;
  return 0;
}

}  // namespace

bool operator==(const DownloadResponse& a, const DownloadResponse& b) {
  const bool hashesEqual = (!a.hash && !b.hash) || (a.hash && b.hash && *a.hash == *b.hash);
  return hashesEqual && a.actionID == b.actionID && a.downloadIndex == b.downloadIndex && a.status == b.status;
}

bool operator<(const DownloadResponse& a, const DownloadResponse& b) {
  if (a.hash && !b.hash) return true;
  if (!a.hash && b.hash) return false;
  if (a.hash && b.hash && !(*a.hash == *b.hash)) {
    const auto ra = a.hash->Range();
    const auto rb = b.hash->Range();
    return std::lexicographical_compare(ra.begin, ra.end, rb.begin, rb.end);
  }
  if (const int c = CompareOptional(a.actionID, b.actionID)) return c < 0;
  if (const int c = CompareOptional(a.downloadIndex, b.downloadIndex)) return c < 0;
  return a.status < b.status;
}

DownloadResponse MakeDownloadResponse(const DownloadRequestTarget& target, std::int32_t status) {
  DownloadResponse response;
  if (target.HasHash()) response.hash = target.FirstHash();
  response.actionID = target.ActionID();
  response.downloadIndex = target.DownloadIndex();
  response.status = status;
  return response;
}

DownloadRequestTargetList ReadDownloadRequestList(DataReader& body) {
  TargetLines lines(nullptr);
  ReadLines(body, lines);
  return std::move(lines.targets);
}

DownloadRequestTargetList ReadDownloadRequestListSkipping(
    DataReader& body, const std::function<void(const std::string&, std::uint64_t)>& refused,
    std::optional<std::uint64_t> maxTargets) {
  TargetLines lines(&refused, maxTargets);
  ReadLines(body, lines);
  if (lines.overflow) {
    throw TooManyDownloadTargets(
        MakeRef("Too many download targets in one request (at most " + std::to_string(*maxTargets) + ")"));
  }
  return std::move(lines.targets);
}

std::string DownloadResponseLine(const DownloadResponse& response) {
  std::string line = "aid=" + Optional(response.actionID) + ",index=" + Optional(response.downloadIndex) + ",";
  if (response.hash && !response.hash->IsEmpty() && response.hash->HasAlgorithm()) {
    const CopiedUString<UTF8> name = response.hash->AlgorithmName();
    line.append(reinterpret_cast<const char*>(name.Begin()), name.Ref().Length());
    line += "=" + response.hash->ToNarrowHexString();
  } else {
    line += "hash=null";
  }
  line += ",status=";
  line += StatusWord(response.status);
  return line;
}

namespace {

std::optional<std::uint32_t> ReadOptionalNumber(std::string_view text) {
  if (text == "null") return std::nullopt;
  std::uint32_t value = 0;
  if (ParseUnsignedNumeral32(MakeRef(text), value) != NumeralValid) throw InvalidDownloadResponseList();
  return value;
}

DownloadResponse ReadResponseLine(std::string_view line) {
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    const std::size_t comma = i < 3 ? line.find(',') : std::string_view::npos;
    if (i < 3 && comma == std::string_view::npos) throw InvalidDownloadResponseList();
    fields[i] = line.substr(0, comma);
    line = i < 3 ? line.substr(comma + 1) : std::string_view();
  }
  DownloadResponse response;
  if (fields[0].substr(0, 4) != "aid=" || fields[1].substr(0, 6) != "index=" || fields[3].substr(0, 7) != "status=")
    throw InvalidDownloadResponseList();
  response.actionID = ReadOptionalNumber(fields[0].substr(4));
  response.downloadIndex = ReadOptionalNumber(fields[1].substr(6));
  if (fields[2] != "hash=null") {
    const std::size_t equals = fields[2].find('=');
    if (equals == std::string_view::npos) throw InvalidDownloadResponseList();
    try {
      OpenSSLHashValue hash(MakeRef(fields[2].substr(0, equals)));
      const std::string_view hex = fields[2].substr(equals + 1);
      if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * OpenSSLHashValue::MaxLength)
        throw InvalidDownloadResponseList();
      std::uint8_t bytes[OpenSSLHashValue::MaxLength];
      for (std::size_t i = 0; i < hex.size() / 2; ++i) {
        std::uint32_t byte = 0;
        if (ParseHexNumeral32(MakeRef(hex.substr(2 * i, 2)), byte) != NumeralValid) throw InvalidDownloadResponseList();
        bytes[i] = static_cast<std::uint8_t>(byte);
      }
      hash.SetBytes(ByteRange(bytes, bytes + hex.size() / 2));
      response.hash = hash;
    } catch (const InvalidDownloadResponseList&) {
      throw;
    } catch (...) {
      throw InvalidDownloadResponseList();
    }
  }
  const std::string_view word = fields[3].substr(7);
  if (word == "Available") {
    response.status = DownloadResponse::Available;
  } else if (word == "InProcess" || word == "NotAvailable") {
    response.status = DownloadResponse::InProcess;
  } else if (word == "ActiveDownloadsNoSpace") {
    response.status = DownloadResponse::ActiveDownloadsNoSpace;
  } else {
    throw InvalidDownloadResponseList();
  }
  return response;
}

}  // namespace

std::vector<DownloadResponse> ReadDownloadResponseList(std::string_view body) {
  std::vector<DownloadResponse> responses;
  bool first = true;
  while (!body.empty()) {
    std::size_t end = body.find_first_of("\r\n");
    std::string_view line = body.substr(0, end);
    if (end == std::string_view::npos) {
      body = std::string_view();
    } else {
      // CR LF, CR or LF.
      const std::size_t next = (body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n') ? end + 2 : end + 1;
      body.remove_prefix(next);
    }
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) continue;
    responses.push_back(ReadResponseLine(line));
  }
  return responses;
}

DownloadResponse ParseDownloadResponse(UStringRef<UTF8> line) { return ReadResponseLine(AsStringView(line)); }

CopiedUString<UTF8> DownloadResponseToString(const DownloadResponse& response) {
  return CopiedUString<UTF8>(MakeRef(DownloadResponseLine(response)));
}

void WriteDownloadRequestTargetList(const DownloadRequestTargetList& targets, DataReceiver& sink) {
  std::string text = "0\n";
  for (const DownloadRequestTarget& target : targets) {
    text += AsStringView(DownloadRequestTargetToString(target).Ref());
    text += "\n";
  }
  sink.ReceiveAll(text);
}

void WriteDownloadResponseList(const std::vector<DownloadResponse>& responses, DataReceiver& sink) {
  std::string text = "0\n";
  for (const DownloadResponse& response : responses) text += DownloadResponseLine(response) + "\n";
  sink.ReceiveAll(text);
}

void DownloadRequestProcessor::ProcessDownloadRequest(const DownloadRequestTarget& asked) {
  try {
    if (IsLogCategoryEnabled("performance")) {
      LogMessage("performance") << "Processing download request: {" << DownloadRequestTargetToString(asked).Ref()
                                << "}";
    }
    // An indexed target names an entry of an action's download list, which
    // only the parent gives: of the requester's line only the action and the
    // index are used, and URL, hash and size come from the list this relay
    // holds. Without that list the action's list is asked for instead, so a
    // requester cannot make this relay fetch a URL or expect a size of its
    // choosing. The answer still echoes the requester's line: it matches its
    // answers to its targets by their action, index and first hash.
    DownloadRequestTarget target = asked;
    if (asked.IsIndexed()) {
      std::optional<DownloadRequestTarget> listed = state_.GetIndexedDownload(*asked.ActionID(), *asked.DownloadIndex());
      if (!listed) {
        const DownloadRequestTarget urlRequest(*asked.ActionID());
        bool noSpace = false;
        const bool haveList = IsTargetAvailable(urlRequest, state_, cache_, &noSpace);
        responses_.push_back(MakeDownloadResponse(
            asked, noSpace ? DownloadResponse::ActiveDownloadsNoSpace : DownloadResponse::InProcess));
        // A list that is here and lacks the entry names no such download.
        if (!haveList) upstream_.push_back(urlRequest);
        return;
      }
      target = std::move(*listed);
    }
    bool noSpace = false;
    if (IsTargetAvailable(target, state_, cache_, &noSpace)) {
      responses_.push_back(MakeDownloadResponse(asked, DownloadResponse::Available));
      // Held but never recorded: the manager records it and tells the children.
      if (!state_.GetState(target)) toQueue_.push_back(target);
    } else {
      responses_.push_back(MakeDownloadResponse(
          asked, noSpace ? DownloadResponse::ActiveDownloadsNoSpace : DownloadResponse::InProcess));
      upstream_.push_back(target);
    }
  } catch (...) {
    if (IsLogCategoryEnabled("critical")) {
      LogMessage("critical") << "Unexpected exception while processing download request: "
                             << CurrentExceptionMessage().Ref();
    }
  }
}
