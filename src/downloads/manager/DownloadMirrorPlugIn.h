#pragma once
// DownloadMirrorPlugIn: serves "vxmirror/downloads", the relay's door to its
// download cache. Clients and child relays fetch
//   /vxmirror/downloads/{aid}/{index}       an action's download (index 0: "A" when all are here)
//   /vxmirror/downloads/{alg}/{hex}         a file by its digest
//   /vxmirror/downloads/{aid}/dl_{aid}      the action's download request file
//   /vxmirror/downloads/{aid}/expired       notice that the action expired (from this
//                                           machine or a computer registered here)
// from the cache when it holds them; what it lacks is queued with the
// download manager and the client is told to come back (404) or that this
// relay has no room for it (507). Other paths are plain files under the
// server root.
//
// A file asked for by its digest and held by the cache is answered on the
// server thread from the cache's index in memory. Every other request needs
// the download state database: it is worked out on a plug-in thread (within
// the plug-in's thread limit) and answered on the server thread, so a
// database waiting on a lock never stalls the server.
//
//   table.Register(std::make_unique<DownloadMirrorPlugIn>(options, cache, manager));
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "crypto/digests/HashValue.h"
#include "foundation/net/IPAddress.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPResponse.h"
#include "platform/locations/FileLocation.h"

class DownloadCache;
class DownloadOptions;
class ServiceDownloadManager;

// What a path under the mirror prefix asks for.
struct DownloadMirrorURL {
  enum Kind { None, Hashed, Expired, Indexed, RequestFile };
  Kind kind = None;
  std::uint32_t actionID = 0;
  std::uint32_t index = 0;
  std::optional<OpenSSLHashValue> hash;
};

// Reads a request path ("/vxmirror/downloads/...", not decoded). One empty
// component after the prefix is passed over; a digest name is read as the
// digest table reads it ("sha256", "SHA-256", ...) and needs exactly its
// digest's count of hex digits; an expiry component begins with "expired".
DownloadMirrorURL ParseDownloadMirrorURL(UStringRef<UTF8> path);

class DownloadMirrorPlugIn : public HTTPPlugIn {
 public:
  // Whether an expiry notice from this address is taken: it may suspend
  // downloads here and goes on to the parent.
  using ExpirySenderCheck = std::function<bool(const IPAddress& sender)>;

  // Reads the ActiveDownloads limit and the suspension of expired
  // downloads from the settings and hands them to the manager. Without a
  // check only this machine's expiry notices are taken; a notice from any
  // other sender is served as a plain file path, as any path of no form.
  DownloadMirrorPlugIn(const DownloadOptions& options, DownloadCache& cache, ServiceDownloadManager& manager,
                       ExpirySenderCheck acceptsExpiryFrom = nullptr);

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  void ServeRequest(const std::shared_ptr<HTTPRequestParameters>& request, HTTPResponseSender& sender,
                    bool& stopping, const HTTPServerConfiguration& configuration, ThreadList& threads) override;

  // Requests being worked out on plug-in threads now.
  std::uint32_t RunningLookups() const { return lookups_.load(); }

 private:
  // A file from the cache to send, or else a response.
  struct MirrorAnswer {
    std::optional<FileLocation> file;
    HTTPResponse response;
  };
  // Reads the state database (and queues what is missing): any thread.
  MirrorAnswer WorkOut(const DownloadMirrorURL& asked);
  // Server thread.
  static void Deliver(const std::shared_ptr<HTTPRequestParameters>& request, HTTPResponseSender& sender,
                      const MirrorAnswer& answer);

  const DownloadOptions& options_;
  DownloadCache& cache_;
  ServiceDownloadManager& manager_;
  ExpirySenderCheck acceptsExpiryFrom_;
  // At most the plug-in's thread limit of them; beyond it a request is
  // worked out on the server thread (no 503: the answer does not depend on
  // the load).
  std::atomic<std::uint32_t> lookups_{0};
};
