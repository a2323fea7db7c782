#include "downloads/manager/RelayUpstreamDownloadRequester.h"

#include <map>
#include <string>
#include <tuple>

#include "downloads/upstream/DownloadRequestList.h"
#include "formats/url/URLComponents.h"
#include "foundation/errors/LogSeam.h"
#include "http/client/HTTPRequester.h"
#include "http/client/ParentRelayConfiguration.h"
#include "platform/threads/ThreadList.h"

namespace {

std::string HashKey(const std::optional<OpenSSLHashValue>& hash) {
  if (!hash || hash->IsEmpty()) return std::string();
  std::string key = hash->HasAlgorithm() ? std::to_string(hash->GetAlgorithm()) : std::string("0");
  key += ':';
  key.append(reinterpret_cast<const char*>(hash->Bytes()), static_cast<std::size_t>(hash->Length()));
  return key;
}

std::string TargetText(const DownloadRequestTarget& target) {
  return std::string(AsStringView(DownloadRequestTargetToString(target).Ref()));
}

}  // namespace

UpstreamRequestKey UpstreamRequestKey::Of(const DownloadRequestTarget& target) {
  UpstreamRequestKey key;
  // The parent reads the target from its text form, which may order the
  // hashes differently; its answer carries the first hash of that reading.
  DownloadRequestTarget asSent = target;
  try {
    asSent = ParseDownloadRequestTarget(DownloadRequestTargetToString(target).Ref());
  } catch (...) {
  }
  if (asSent.HasHash()) key.hash = asSent.FirstHash();
  key.actionID = asSent.ActionID();
  key.downloadIndex = asSent.DownloadIndex();
  return key;
}

bool operator<(const UpstreamRequestKey& a, const UpstreamRequestKey& b) {
  return std::make_tuple(HashKey(a.hash), a.actionID, a.downloadIndex) <
         std::make_tuple(HashKey(b.hash), b.actionID, b.downloadIndex);
}

RelayUpstreamDownloadRequester::RelayUpstreamDownloadRequester(DownloadManagerLink& manager,
                                                               HTTPRequester& parentRequester)
    : manager_(manager), requester_(parentRequester) {}

void RelayUpstreamDownloadRequester::RequestDownloads(const DownloadRequestTargetList& targets, ThreadList& threads,
                                                      ThreadInterruptor& interruptor) {
  Interruptor* stop = &interruptor;
  threads.RunInNewThread([this, targets, stop] {
    try {
      SendDownloadRequests(targets, *stop);
    } catch (const StopRequest&) {
    } catch (...) {
      // The targets keep their state and are asked again at their retry
      // time; the line says why nothing came of this batch.
      if (IsLogCategoryEnabled("debug")) {
        LogMessage("debug") << "Download request to the parent failed: " << CurrentExceptionMessage().Ref();
      }
    }
  });
}

void RelayUpstreamDownloadRequester::SendDownloadRequests(const DownloadRequestTargetList& targets,
                                                          Interruptor& interruptor) {
  std::map<UpstreamRequestKey, DownloadRequestTarget> byKey;
  for (const DownloadRequestTarget& target : targets) byKey.emplace(UpstreamRequestKey::Of(target), target);

  CopiedUString<UTF8> url;
  {
    ParentRelayConfiguration parent;
    URLComponents components(parent.GetRelayControlServerURL());
    URLPathBuilder path = components.PathBuilder();
    path.AppendSegment(MakeRef("DownloadRequest"));
    path.ApplyTo();
    url = components.Compose();
  }

  std::string body;
  StringReceiver bodySink(&body);
  WriteDownloadRequestTargetList(targets, bodySink);

  HTTPRequestOptions options = DefaultRequestOptions();
  options.inactivityTimeout = 30'000'000;
  options.interruptor = &interruptor;
  const auto* begin = reinterpret_cast<const std::uint8_t*>(body.data());
  // An answer other than 200 is no answer list: every target stays as it was.
  const HTTPResponse answer = requester_.PostText(url.Ref(), begin, begin + body.size(), {}, &interruptor, false, options);

  DownloadRequestTargetList available;
  for (const DownloadResponse& response : ReadDownloadResponseList(AsStringView(answer.body.Ref()))) {
    if (response.status == DownloadResponse::InProcess) continue;
    UpstreamRequestKey key;
    key.hash = response.hash;
    key.actionID = response.actionID;
    key.downloadIndex = response.downloadIndex;
    auto found = byKey.find(key);
    if (found == byKey.end()) continue;
    if (response.status == DownloadResponse::ActiveDownloadsNoSpace) {
      manager_.SetDownloadFailed(
          found->second,
          DownloadError(DownloadError::ActiveDownloadsNoSpace,
                        MakeRef("Download {" + TargetText(found->second) +
                                "} not allowed, not enough space in the ActiveDownloads folder of the parent.")));
    } else {
      available.push_back(found->second);
    }
  }
  manager_.QueueDownloadRequests(available, 0);
}
