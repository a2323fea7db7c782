#pragma once
// Serves "cgi-bin/zodudiveve/VLTMirrorRequest.exe" and "VLTMirrorRequest":
// how the relay's mirror downloads stand, and the retry of an action's
// failed downloads. The last path component is the command:
//
//   .../VLTMirrorRequest.exe, .../-report      the HTML Download Status Report
//   .../-textreport, .../-compressedtextreport the XML DownloadReport, plain or
//                                              zlib-deflated ("deflate")
//   .../-retry?id=42                           re-queue action 42's failed downloads
//   .../-version                               the plug-in's version page
//
//   table.Register(std::make_unique<VLTMirrorRequestPlugIn>(settings, cache, manager, RelayVersion));
//
// Every request runs on a thread of its own, by default one at a time
// (HTTPServer/ThreadLimit/VLTMirrorRequest): a report reads the whole
// download state database. A second request meanwhile gets 503.
// Refusals (bad method, missing or bad parameters, unknown commands) answer
// a small HTML page whose code travels in "x-vlt-download-mirror-status".
#include <cstdint>
#include <memory>

#include "foundation/errors/Exceptions.h"
#include "gather/plugins/PlugInRefusal.h"
#include "foundation/text/UString.h"
#include "http/server/HTTPPlugIn.h"

class DownloadCache;
class DownloadPingHandoff;
class DownloadSettingsProvider;
class HTTPPlugInInterface;
class HTTPResponseReceiver;

// The codes of the "x-vlt-download-mirror-status" header.
enum MirrorStatusCode : std::int32_t {
  MirrorRequestServed = 1,
  MirrorInvalidCommand = 9,
  MirrorIncorrectSubmitMethod = 11,
  MirrorMissingParameter = 14,
};

// A refused request: its message is the page's text.
class MirrorDownloadError : public PlugInRefusal {
 public:
  using PlugInRefusal::PlugInRefusal;
};

// The action ID of a retry from the URL's query (without '?'): the last "id"
// parameter (name in any ASCII case), a decimal number from 1 to 2^32-1.
// MirrorDownloadError "Missing action id." or "Invalid action id." (code 14).
std::uint32_t ParseRetryActionID(UStringRef<UTF8> query);

// A complete status page: 200, "text/html", the code header and the message
// (written as given: callers pass only their own texts).
void WriteMirrorStatusPage(HTTPResponseReceiver& receiver, UStringRef<UTF8> message, std::int32_t code);

class VLTMirrorRequestPlugIn : public HTTPPlugIn {
 public:
  // `versionText` is the relay's dotted version, shown by "-version".
  VLTMirrorRequestPlugIn(const DownloadSettingsProvider& settings, DownloadCache& cache, DownloadPingHandoff& manager,
                         UStringRef<UTF8> versionText);

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;
  // The whole answer to one request; what escapes a command is logged and
  // answered 500 unless part of the answer is already out.
  void ProcessRequest(HTTPPlugInInterface& context);

  // The command's handler; a refusal is answered with its status page.
  void DispatchMirrorRequestCommand(HTTPPlugInInterface& context);

  void MirrorRequestStatusPage(HTTPPlugInInterface& context);
  void MirrorRequestXMLReport(HTTPPlugInInterface& context, bool compressed);
  void MirrorRequestRetry(HTTPPlugInInterface& context);
  void AnswerMirrorRequestVersion(HTTPPlugInInterface& context);

 private:
  const DownloadSettingsProvider& settings_;
  DownloadCache& cache_;
  DownloadPingHandoff& manager_;
  CopiedUString<UTF8> versionText_;
};
