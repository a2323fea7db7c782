#pragma once
// The HTML of the relay's diagnostics page: the page itself, its settings
// and status sections, and the short fixed pages (not enabled, lock-out,
// unavailable, login).
//
//   DiagnosticsPageSources sources{gatherOptions, postFileOptions, configuration, urlMap,
//                                  forwardingCounter, fastQueryCounter, MakeRef("11.0.1.3")};
//   CopiedUString<UTF8> page = BuildDiagnosticsPage(sources);
//
// Every value is read when the page is built. Any text that did not come
// from this file (setting texts, URLs, host names, site URLs) goes through
// EscapeHTML, so a setting cannot put markup into the page. A read that
// throws ends the build; no partial page is returned.
#include <cstdint>
#include <optional>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "platform/net/OpenFileLimit.h"

class BufferDirCounter;
class ClientRegisterSettings;
class GatherOptionsManager;
class PostFileOptionsManager;
class PostResultsConfiguration;
class URLToGatherIDMap;
struct HTTPServerConfiguration;

// The relay's long-lived objects that the page reads; all outlive the page
// builder.
struct DiagnosticsPageSources {
  GatherOptionsManager& gatherOptions;
  PostFileOptionsManager& postFileOptions;
  HTTPServerConfiguration& serverConfiguration;
  URLToGatherIDMap& urlMap;
  BufferDirCounter& forwardingBufferCounter;
  BufferDirCounter& fastQueryBufferCounter;
  // The relay's version as its banner shows it.
  UStringRef<UTF8> versionText;
};

[[nodiscard]] CopiedUString<UTF8> BuildDiagnosticsPage(const DiagnosticsPageSources& sources);

// One settings row as it appears on the page: "<li>NAME: VALUE</li>", the
// value written as it is given (callers escape texts).
struct DiagnosticsRow {
  std::string_view name;
  std::string value;
};
// The collapsible section markup around rows; a non-empty `captions[1]`
// starts a second group at row `secondGroupAt`.
[[nodiscard]] std::string SettingsSectionMarkup(std::string_view id, std::string_view heading,
                                                std::string_view firstCaption, const DiagnosticsRow* rows,
                                                std::size_t count, std::size_t secondGroupAt = 0,
                                                std::string_view secondCaption = {});
// A number, a flag or a microsecond duration in the unit of its row.
[[nodiscard]] std::string DiagnosticsNumber(std::uint64_t value);
// Text through EscapeHTML.
[[nodiscard]] std::string DiagnosticsText(UStringRef<UTF8> text);
// A share written with two decimals ("NaN" and "+infinity" for a limit of 0).
[[nodiscard]] std::string DiagnosticsPercent(double part, double whole);

// The sections of the page, in page order.
[[nodiscard]] std::string RelayControlSettingsSection();
[[nodiscard]] std::string HTTPServerSettingsSection(const HTTPServerConfiguration& configuration);
[[nodiscard]] std::string GatherSettingsSection(const GatherOptionsManager& options);
[[nodiscard]] std::string PostResultsSettingsSection(PostResultsConfiguration& configuration);
[[nodiscard]] std::string ClientRegisterSettingsSection(const ClientRegisterSettings& settings);
[[nodiscard]] std::string UploadManagerSettingsSection(const PostFileOptionsManager& options);
[[nodiscard]] std::string QuerySettingsSection();
// `openFileLimit` is the process's soft limit on open files (0 when unknown);
// `sizing`, the connection bounds start-up sized to it (none: no lines).
[[nodiscard]] std::string RelayStatusSection(PostResultsConfiguration& configuration, BufferDirCounter& forwarding,
                                             std::uint32_t openFileLimit,
                                             const std::optional<ConnectionSizing>& sizing = std::nullopt);
[[nodiscard]] std::string SiteGatheringSection(URLToGatherIDMap& urlMap);
[[nodiscard]] std::string ClientRegisterSection();
[[nodiscard]] std::string DownloadSection();

// The process's soft limit on open files; 0 when it cannot be read.
std::uint32_t OpenFileSoftLimit();

// The fixed short pages.
[[nodiscard]] CopiedUString<UTF8> NotEnabledPage();
[[nodiscard]] CopiedUString<UTF8> LockoutPage();
[[nodiscard]] CopiedUString<UTF8> UnavailablePage();
// The answer to a state-changing request ("cleanQC", "rd-proxy") that is not
// allowed to the caller, and to a proxy target the page does not offer.
[[nodiscard]] CopiedUString<UTF8> NotAllowedPage();
// The login form with its one-time value (Base64 characters only; escaped
// all the same).
[[nodiscard]] CopiedUString<UTF8> BuildLoginPage(UStringRef<UTF8> nonce);
// The page of a failure: the message escaped.
[[nodiscard]] CopiedUString<UTF8> FailurePage(UStringRef<UTF8> message);
