#include "sites/filelists/SiteURL.h"

#include <cstring>
#include <limits>

#include "formats/url/URLComponents.h"
#include "foundation/numbers/Numerals.h"

namespace {

constexpr std::string_view ActionSiteName = "actionsite";
constexpr std::string_view RepositorySiteName = "repositorysite";
constexpr std::string_view OperatorSitePrefix = "opsite";
constexpr std::string_view MailboxSitePrefix = "mailboxsite";
constexpr std::string_view CustomSitePrefix = "CustomSite_";

std::string_view NameOf(const URLInfo& info) {
  if (!info.HasPath()) return {};
  const std::string_view path = AsStringView(info.Path());
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

SiteURL::SiteURL(std::string_view text) : text_(text), info_(MakeRef(std::string_view(text_))), siteName_(NameOf(info_)) {}

bool SiteURL::IsActionSite() const { return !siteName_.empty() && siteName_ == ActionSiteName; }
bool SiteURL::IsOperatorSite() const { return !siteName_.empty() && siteName_.starts_with(OperatorSitePrefix); }
bool SiteURL::IsMailboxSite() const { return !siteName_.empty() && siteName_.starts_with(MailboxSitePrefix); }
bool SiteURL::IsCustomSite() const { return !siteName_.empty() && siteName_.starts_with(CustomSitePrefix); }
bool SiteURL::IsExternalSite() const {
  return !siteName_.empty() && !IsActionSite() && !IsOperatorSite() && !IsMailboxSite() && !IsCustomSite();
}
bool SiteURL::IsRepositorySite() const { return IsExternalSite() && siteName_ == RepositorySiteName; }

std::uint32_t SiteURL::GetOperatorNumber() const {
  return NumeralToUInt32(MakeRef(siteName_.substr(std::min(siteName_.size(), OperatorSitePrefix.size()))));
}

std::uint32_t SiteURL::GetMailboxNumber() const {
  return NumeralToUInt32(MakeRef(siteName_.substr(std::min(siteName_.size(), MailboxSitePrefix.size()))));
}

std::string MakeSiteURLForSiteName(std::string_view url, std::string_view siteName) {
  const std::string text(url);
  const URLInfo info(MakeRef(std::string_view(text)));
  URLComponents result;
  if (info.HasScheme()) result.SetScheme(info.Scheme());
  if (info.HasAuthority()) result.SetAuthority(info.Authority());
  URLPathBuilder path = result.PathBuilder();
  path.Clear();
  if (info.HasPath()) {
    std::string_view rest = AsStringView(info.Path());
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // Every segment but the last.
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      path.AppendSegment(MakeRef(rest.substr(0, slash)));
      rest.remove_prefix(slash + 1);
    }
  }
  path.AppendSegment(MakeRef(siteName)).ApplyTo();
  return std::string(AsStringView(result.Compose().Ref()));
}

std::string MakeActionSiteURL(std::string_view url) { return MakeSiteURLForSiteName(url, ActionSiteName); }

std::string MakeOperatorSiteURL(std::string_view url, std::uint32_t number) {
  return MakeSiteURLForSiteName(url, std::string(OperatorSitePrefix) + std::to_string(number));
}

std::string MakeMailboxSiteURL(std::string_view url, std::uint64_t number) {
  return MakeSiteURLForSiteName(url, std::string(MailboxSitePrefix) + std::to_string(number));
}

std::uint32_t ParseLenientDecimal(std::string_view text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c == ' ') continue;
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

const char* FileNameOfPath(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

bool IsValidSiteNameText(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}
