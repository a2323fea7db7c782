#pragma once
// Asking the parent which version of a site it holds, or which version the
// root server holds, without gathering the site. The parent answers in a
// response header; the body is not read.
//
//   std::uint32_t v = GetExpectedVersionOfParent(MakeRef(url), false, requester, nullptr);
#include <cstdint>
#include <string>

#include "foundation/errors/Exceptions.h"
#include "foundation/net/IPAddress.h"
#include "foundation/text/UStringRef.h"

class GatherState;
class HTTPRequester;

VLT_DECLARE_EXCEPTION(UnableToGetVersionFromParent, DebuggableException);

// The parent's URL for one question: the configured parent server with its
// path replaced (ComposeParentURL) by the gather-mirror program and the
// command, then the site URL as one query value (SiteURLQueryValue) and the
// useCRC flag. The URL parser's exception for a base that is no URL.
std::string MakeSiteVersionRequestURL(std::string_view parentBase, std::string_view command, std::string_view siteURL,
                                      bool useCRC);
// A site URL as the value of a parent request's "url" parameter: a blank,
// '&', ';', '#', '+', '%', controls and non-ASCII bytes percent-encoded, so
// the parent's query parser gives back exactly the URL and a URL cannot add
// parameters of its own.
std::string SiteURLQueryValue(std::string_view siteURL);

// One GET to the parent; the first value of the answer header (name matched
// without regard to letter case), whatever the status. Throws on any failure,
// ExceptionPL "Parent response did not contain a site version" when the
// header is missing or empty.
std::string RequestSiteVersionHeader(UStringRef<UTF8> siteURL, std::string_view command, std::string_view header,
                                     bool useCRC, HTTPRequester& parentRequester);

// "-siteversion": every failure is a debug line and UnableToGetVersionFromParent.
std::uint32_t GetExpectedVersionOfParent(UStringRef<UTF8> siteURL, bool useCRC, HTTPRequester& parentRequester,
                                         const IPAddress* requester);
// "-rootversion": a failure is a critical line, then the gather state's
// cached parent version of the kind (which may ask the parent itself).
std::uint32_t GetCurrentVersionFromRoot(UStringRef<UTF8> siteURL, bool useCRC, GatherState& state,
                                        HTTPRequester& parentRequester, const IPAddress* requester);
