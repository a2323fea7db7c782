#pragma once
// The "Gather Status Report": one HTML page listing every site of the site
// URL map under Failed, Ready and In Process, by the status the gather state
// reports for it. Sites the gather state does not know are in no section.
//
//   SendStatusReport(context.GetResponseReceiver(), gatherState, urlMap);
//
// Each section asks the gather state afresh, so a site whose status changes
// while the page is built can show in two sections or none. Site URLs and
// error texts are HTML-escaped; entry dates are in zone offset zero.
#include <string>

class GatherState;
class HTTPResponseReceiver;
class URLToGatherIDMap;

[[nodiscard]] std::string MakeGatherStatusReportPage(GatherState& state, URLToGatherIDMap& urlMap);
// The page as a 200 text/html answer with its length.
void SendStatusReport(HTTPResponseReceiver& receiver, GatherState& state, URLToGatherIDMap& urlMap);
