#include "downloads/manager/DownloadMirrorPlugIn.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/cache/DownloadCache.h"
#include "downloads/cache/DownloadRequestFile.h"
#include "downloads/cache/DownloadState.h"
#include "downloads/manager/DownloadOptions.h"
#include "downloads/manager/ServiceDownloadManager.h"
#include "downloads/upstream/TargetAvailability.h"
#include "formats/url/URLInfo.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "http/server/HTTPRequest.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseSender.h"
#include "platform/net/Socket.h"
#include "platform/threads/ThreadList.h"
#include "settings/TypedSettings.h"

namespace {

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  if (!path.empty() && path[0] == '/') at = 1;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    parts.push_back(path.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return parts;
}

std::optional<std::uint32_t> Decimal(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty() || ParseUnsignedNumeral32(MakeRef(text), value) != NumeralValid) return std::nullopt;
  return value;
}

// A digest named the ways the digest table reads names ("sha256", "SHA-256",
// "rsa-sha1", ...) with exactly its algorithm's count of hex digits: a
// digest of any other length names no file.
std::optional<OpenSSLHashValue> HexDigest(std::string_view name, std::string_view hex) {
  const std::int32_t nid = HashAlgorithmNIDFromName(MakeRef(name));
  if (nid == 0 || DigestNIDForHexLength(hex.size()) != nid) return std::nullopt;
  const auto isHexDigit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (!std::all_of(hex.begin(), hex.end(), isHexDigit)) return std::nullopt;
  return HashValueFromHex(MakeRef(hex), nid);
}

std::uint32_t ClientNumber(const char* variable, std::uint32_t fallback) {
  return ConfigurationNumber(2, "VLTRelay", "Download", variable, fallback).Value();
}

void Log(const char* category, const std::string& line) {
  if (IsLogCategoryEnabled(category)) LogMessage(category) << MakeRef(line);
}

}  // namespace

DownloadMirrorURL ParseDownloadMirrorURL(UStringRef<UTF8> pathText) {
  DownloadMirrorURL url;
  const std::vector<std::string_view> parts = Components(AsStringView(pathText));
  if (parts.size() < 3 || parts[0] != "vxmirror" || parts[1] != "downloads") return url;
  // One empty component after the prefix ("downloads//...") is passed over.
  const std::size_t first = parts[2].empty() ? 3 : 2;
  if (parts.size() < first + 2) return url;
  if (auto hash = HexDigest(parts[first], parts[first + 1])) {
    url.kind = DownloadMirrorURL::Hashed;
    url.hash = hash;
    return url;
  }
  const std::optional<std::uint32_t> actionID = Decimal(parts[first]);
  if (!actionID || *actionID == 0) return url;
  url.actionID = *actionID;
  const std::string_view second = parts[first + 1];
  const std::string requestFile = "dl_" + std::string(parts[first]);
  if (second.substr(0, 7) == "expired") {
    url.kind = DownloadMirrorURL::Expired;
  } else if (auto index = Decimal(second)) {
    url.kind = DownloadMirrorURL::Indexed;
    url.index = *index;
  } else if (second.substr(0, requestFile.size()) == requestFile &&
             (second.size() == requestFile.size() || second[requestFile.size()] == '_')) {
    url.kind = DownloadMirrorURL::RequestFile;
  }
  return url;
}

DownloadMirrorPlugIn::DownloadMirrorPlugIn(const DownloadOptions& options, DownloadCache& cache,
                                           ServiceDownloadManager& manager, ExpirySenderCheck acceptsExpiryFrom)
    : HTTPPlugIn(MakeRef("vxmirror/downloads"), true),
      options_(options),
      cache_(cache),
      manager_(manager),
      acceptsExpiryFrom_(std::move(acceptsExpiryFrom)) {
  std::uint32_t megabytes = ClientNumber("ActiveDownloadsMaxSizeMB", 0);
  if (megabytes >= 1 && megabytes < 256 && ClientNumber("ActiveDownloadsLowerValueAllowed", 0) != 1) {
    Log("debug", "_VLTRelay_Download_ActiveDownloadsMaxSizeMB is currently set to " + std::to_string(megabytes) +
                     " that is lower than the minimum value allowed (256). The value will be automatically set to 256.");
    megabytes = 256;
  }
  const std::uint64_t limit = static_cast<std::uint64_t>(megabytes) * 1'048'576;
  std::uint64_t inUse = 0;
  if (limit != 0) {
    // Entries that vanish during the walk are simply not counted.
    std::error_code error;
    const std::string folder(AsStringView(options_.GetActiveDownloadsDirectory().Text().Ref()));
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code sizeError;
      if (it->is_regular_file(sizeError)) {
        const std::uintmax_t size = it->file_size(sizeError);
        if (!sizeError) inUse += size;
      }
    }
    Log("debug", "_VLTRelay_Download_ActiveDownloadsMaxSizeMB = " + std::to_string(limit) +
                     " bytes, current ActiveDownloads size " + std::to_string(inUse));
  }
  manager_.SetActiveDownloads(limit, inUse);
  if (ClientNumber("SuspendExpiredAction", 0) == 1) {
    Log("critical", "Downloads for expired actions will be suspended.");
    manager_.SetSuspendExpired(true);
  }
}

void DownloadMirrorPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>&) {
  // Every request is answered through the sender (see ServeRequest).
  VLT_REQUIRE(false);
}

void DownloadMirrorPlugIn::ServeRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                                        HTTPResponseSender& sender, bool&, const HTTPServerConfiguration&,
                                        ThreadList& threads) {
  const URLInfo url(request->url.Ref());
  const CopiedUString<UTF8> path(url.Path());
  const DownloadMirrorURL asked = ParseDownloadMirrorURL(path.Ref());
  // An expiry notice can suspend downloads and climbs the tree: a sender
  // that is neither this machine nor below this relay gets what a path of
  // no form gets.
  const IPAddress& from = request->clientAddress;
  const bool refusedExpiry = asked.kind == DownloadMirrorURL::Expired && !from.IsLoopback() &&
                             !(acceptsExpiryFrom_ && acceptsExpiryFrom_(from));
  if (asked.kind == DownloadMirrorURL::None || refusedExpiry) {
    sender.ServeFileUnderRoot(request, path.Ref(), MakeRef("utf-8"), false, false);
    return;
  }
  // A file asked for by its digest is found in the cache's index in memory:
  // the common request costs no database and no other thread.
  if (asked.kind == DownloadMirrorURL::Hashed) {
    if (auto file = cache_.GetFile(*asked.hash)) {
      sender.SendFile(request, *file, false, true, false);
      return;
    }
  }
  // The rest reads (and may write) the state database, which can wait on
  // another connection's lock: worked out on a plug-in thread, answered on
  // the server thread. Without a free thread it is worked out here, as the
  // answer must not change with the load.
  if (lookups_.fetch_add(1) >= static_cast<std::uint32_t>(std::max(ThreadLimit(), 0))) {
    --lookups_;
    Deliver(request, sender, WorkOut(asked));
    return;
  }
  try {
    HTTPResponseSender* answerer = &sender;
    threads.RunInNewThread([this, request, answerer, asked] {
      struct SlotGuard {
        DownloadMirrorPlugIn* plugIn;
        ~SlotGuard() { --plugIn->lookups_; }
      } guard{this};
      std::shared_ptr<const MirrorAnswer> answer;
      try {
        answer = std::make_shared<const MirrorAnswer>(WorkOut(asked));
      } catch (...) {
        // As on the server thread: the failure is logged and the
        // connection ends.
        LogMessage(MakeRef("critical")) << "Uncaught exception in plugin " << FirstPath() << " with client "
                                        << request->clientAddress.ToText().Text() << ": "
                                        << CurrentExceptionMessage().Ref();
        request->socket.Hangup();
        answerer->WakeServer();
        return;
      }
      answerer->RunOnServerThread([request, answerer, answer] { Deliver(request, *answerer, *answer); });
    });
  } catch (...) {
    --lookups_;
    Deliver(request, sender, WorkOut(asked));
  }
}

DownloadMirrorPlugIn::MirrorAnswer DownloadMirrorPlugIn::WorkOut(const DownloadMirrorURL& asked) {
  DownloadState state(options_);
  DownloadRequestTargetList wanted;
  switch (asked.kind) {
    case DownloadMirrorURL::Expired: {
      DownloadRequestTargetList targets{DownloadRequestTarget(asked.actionID)};
      const DownloadRequestTargetList indexed = state.GetIndexedDownloads(asked.actionID);
      const DownloadRequestTargetList dynamic = state.GetDynamicDownloadsForAction(asked.actionID);
      targets.insert(targets.end(), indexed.begin(), indexed.end());
      targets.insert(targets.end(), dynamic.begin(), dynamic.end());
      for (const DownloadRequestTarget& target : targets) manager_.HandleExpiryNotification(target);
      return MirrorAnswer{std::nullopt, MakeHTMLErrorResponse(200)};
    }
    case DownloadMirrorURL::RequestFile:
      if (IsTargetAvailable(DownloadRequestTarget(asked.actionID), state, cache_)) {
        const CopiedUString<UTF8> text =
            MakeDownloadRequestFile(asked.actionID, state.GetIndexedDownloads(asked.actionID));
        return MirrorAnswer{std::nullopt, MakeTextResponse(200, text.Ref())};
      }
      break;
    case DownloadMirrorURL::Indexed:
      if (asked.index == 0) {
        if (IsActionAvailable(asked.actionID, state, cache_)) {
          return MirrorAnswer{std::nullopt, MakeTextResponse(200, MakeRef("A"))};
        }
      } else if (auto hash = state.GetIndexedHash(asked.actionID, asked.index)) {
        if (auto file = cache_.GetFile(*hash)) return MirrorAnswer{*file, HTTPResponse()};
      }
      break;
    case DownloadMirrorURL::Hashed:
      // Looked for again: it may have arrived since the server thread looked.
      if (auto file = cache_.GetFile(*asked.hash)) return MirrorAnswer{*file, HTTPResponse()};
      wanted = state.GetDynamicDownloadsForHash(*asked.hash);
      break;
    case DownloadMirrorURL::None:
      break;
  }

  bool noSpace = false;
  if (asked.kind != DownloadMirrorURL::Hashed) {
    wanted = ActionTargetsToRequest(asked.actionID, state, options_.GetCheckInternetFlag(),
                                    manager_.ActiveDownloadsSizeLimit(), &noSpace);
  }
  manager_.QueueDownloadRequests(wanted, 0);
  return MirrorAnswer{std::nullopt, MakeHTMLErrorResponse(noSpace ? 507 : 404)};
}

void DownloadMirrorPlugIn::Deliver(const std::shared_ptr<HTTPRequestParameters>& request,
                                   HTTPResponseSender& sender, const MirrorAnswer& answer) {
  if (answer.file) {
    sender.SendFile(request, *answer.file, false, true, false);
  } else {
    HTTPResponse response = answer.response;
    sender.SendResponse(request, std::move(response), false);
  }
}
