#pragma once
// The two reports of the mirror request plug-in, written from an action list
// onto a byte sink: the HTML "Download Status Report" page and the XML
// DownloadReport. Both stream: nothing but the action list is held, and the
// sink sees Begin, the bytes and End.
//
//   WriteDownloadStatusReportHTML(actions, MakeRef("/cgi-bin/zodudiveve/VLTMirrorRequest.exe"), zone, body);
//   WriteDownloadReportXML(actions, body);
#include <cstdint>
#include <vector>

#include "encoding/DateTime.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/text/UString.h"
#include "gather/plugins/DownloadMirrorActionStatus.h"

// The path that retry links of the page start with, from the request path:
// every component but the last, each after a '/' and URL-decoded, and the
// last one too when it is "VLTMirrorRequest.exe" (ASCII case ignored). The
// short path "VLTMirrorRequest" alone gives none, and the page then offers
// no retry links.
CopiedUString<UTF8> MirrorRequestLinkPrefix(UStringRef<UTF8> path);

// The page with its four sections Failed, Ready, In process and Pending; the
// actions are shown in the order given within each section (the caller
// sorts them), in process first those downloading, then those waiting for a
// retry. Dates of actions in progress are shown in `zone`. Every text that
// came from outside (URLs, error texts, the link prefix) is HTML-escaped.
void WriteDownloadStatusReportHTML(const std::vector<DownloadMirrorAction>& actions, UStringRef<UTF8> linkPrefix,
                                   ZoneOffset zone, DataReceiver& out);

// The UTF-8 XML document: a DownloadReport element with one ActionDownload
// element per action, in the order given, and no line break at its end.
void WriteDownloadReportXML(const std::vector<DownloadMirrorAction>& actions, DataReceiver& out);
