/*
 * Translates a filled header record into relay settings, and separately reports the machine's host
 * name. The constructor starts from the member defaults and overrides them field by field, mapping
 * names to small numbers and integers to flags. It uses getters that finish the record's hash
 * lists and omit-site list, so the record passed in is modified.
 */
#include "sites/masthead/MastheadParameters.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include "encoding/TextEncodings.h"
#include "formats/url/URLInfo.h"
#include "foundation/text/LocaleText.h"

namespace {

// The position in this array is the stored index, so reordering it changes the meaning of
// UpdateFrequencyIndex. Each name must also be known to PeriodNameToInterval, or it would count as
// a day.
constexpr std::array<std::string_view, 11> FrequencyNames{
    "Fifteen Minutes", "Half Hour", "Hour", "Eight Hours", "Half Day", "Day",
    "Two Days",        "Week",      "Two Weeks", "Month", "Two Months",
};

bool ParametersEqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Equal lengths are settled first, which keeps both indexes in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decimal digits only, at most 32 bits; nullopt-like false otherwise.
bool ParametersReadDecimal(std::string_view text, std::uint32_t& value) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked at each digit so the 64-bit sum cannot overflow. The output is written only on
    // success.
    if (v > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  value = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

MastheadParameters::MastheadParameters(MastheadHeaders& h) : QDTEncoding(GetLocalEncodingName()) {
  const std::string_view gatherURL = h.GatherURL.View();
  if (!gatherURL.empty()) {
    const URLInfo url(MakeRef(gatherURL));
    // Without a port in the URL the default 52311 stays.
    if (url.HasPort()) Port = url.Port();
  }

  for (std::uint32_t i = 0; i < FrequencyNames.size(); ++i) {
    // Both sides are microseconds: 604,800,000,000 matches "Week" and gives 7. A frequency equal
    // to no name, such as 0 in a record never reset, leaves the index at 5, the day.
    if (PeriodNameToInterval(FrequencyNames[i]) == h.UpdateFrequency) {
      UpdateFrequencyIndex = i;
      break;
    }
  }

  const std::string_view controller = h.ActionLockController.View();
  // Case matters here, unlike for the initial mode below; any other text leaves 0.
  if (controller == "client") {
    ActionLockController = 1;
  } else if (controller == "nobody") {
    ActionLockController = 2;
  }

  const std::string_view initial = h.ActionLockInitial.View();
  if (ParametersEqualsIgnoringAsciiCase(initial, "on")) {
    ActionLockInitialMode = 0;
  } else if (ParametersEqualsIgnoringAsciiCase(initial, "off")) {
    ActionLockInitialMode = 2;
  } else {
    ActionLockInitialMode = 1;
    std::uint32_t seconds = 0;
    // The header counts seconds and the division rounds down: "3600" gives 60, "90" gives 1. Text
    // that is no number, an empty one included, gives 0 minutes.
    ActionLockInitialMinutes = ParametersReadDecimal(initial, seconds) ? seconds / 60 : 0;
  }

  // The first omit-site entry is the deployment's own action site.
  if (h.CountOmitSites() >= 2) ActionLockOmitSite = h.GetOmitSite(1);

  ArchiveAllowUTF8 = h.ArchiveAllowUTF8 != 0;
  // An empty charset header keeps the local encoding set above, or "utf-8" for reports.
  if (!h.QDTCharset.Empty()) QDTEncoding = h.QDTCharset.View();
  if (!h.ReportCharset.Empty()) ReportEncoding = h.ReportCharset.View();
  RequireFIPSCryptography = h.RequireFIPSCryptography != 0;
  RequireFIPS1403ApprovedCryptography = h.RequireFIPS1403ApprovedCryptography != 0;
  RequireFIPS1403StrictCryptography = h.RequireFIPS1403StrictCryptography != 0;
  DownloadHashesExcludeSHA1 = h.DownloadHashesExcludeSHA1();
  SignatureHashesExcludeSHA256 = h.SignatureHashesExcludeSHA256();
  RequireTLS13 = h.RequireTLS13 != 0;
  MinimumSupportedClientLevel = h.MinimumSupportedClientLevel.View();
  MinimumSupportedRelayLevel = h.MinimumSupportedRelayLevel.View();
  TLSCiphers = h.TLSCiphers;
  FallbackServer = h.FallbackServer.View();
  ClientCertificateMaxValidity = h.ClientCertificateMaxValidity;
  ClientCertificateRefreshBefore = h.ClientCertificateRefreshBefore;
  UseCustomCA = h.UseCustomCA != 0;
}

std::pair<std::string, std::string> GetLocalHostName() {
  char buffer[1024] = {};
  // One byte fewer than the buffer is offered, and the last byte is set to zero afterwards,
  // because POSIX leaves open whether a truncated name is terminated; strlen relies on that zero.
  if (::gethostname(buffer, 1023) != 0) return {};
  buffer[1023] = '\0';
  const CopiedUString<UTF8> name = Local8BitToUTF8(MakeRef<Local8Bit>(std::string_view(buffer, std::strlen(buffer))));
  std::string text(AsStringView(name.Ref()));
  return {text, text};
}
