#pragma once
// A content site's URL and its kind. The site name is the last segment of
// the URL's path, as written (no percent-decoding); it decides the kind:
// "actionsite" the deployment's action site, "opsite<n>" an operator site,
// "mailboxsite<n>" a mailbox site, "CustomSite_..." a custom site, anything
// else an external site ("repositorysite" is the deployment repository site).
// Names are compared byte for byte: "ActionSite" is an external site.
//
//   SiteURL site(MakeRef("http://relay:52311/cgi-bin/vxgather/opsite12"));
//   site.IsOperatorSite();     // true
//   site.GetOperatorNumber();  // 12
//
// Caveat: a path ending in '/' gives an empty name, which is of no kind at
// all, not even external.
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/url/URLInfo.h"
#include "foundation/text/UStringRef.h"

class SiteURL {
 public:
  // Keeps its own copy of the text; the URL parser's exceptions pass.
  explicit SiteURL(std::string_view text);
  SiteURL(const SiteURL& other) : SiteURL(std::string_view(other.text_)) {}
  SiteURL& operator=(const SiteURL&) = delete;

  // Borrows from this object.
  std::string_view GetSiteName() const { return siteName_; }
  const URLInfo& Info() const { return info_; }

  bool IsActionSite() const;
  bool IsOperatorSite() const;
  bool IsMailboxSite() const;
  bool IsCustomSite() const;
  bool IsExternalSite() const;
  bool IsRepositorySite() const;
  // The number after "opsite" / "mailboxsite": NotANumeral (also when there
  // is none), NumeralTooLarge above 4,294,967,295. Test the kind first.
  std::uint32_t GetOperatorNumber() const;
  std::uint32_t GetMailboxNumber() const;

 private:
  std::string text_;
  URLInfo info_;
  std::string_view siteName_;
};

// The URL with its last path segment replaced by `siteName`; the segments are
// percent-encoded again (a '%' already there is encoded once more), and the
// query and fragment are dropped.
std::string MakeSiteURLForSiteName(std::string_view url, std::string_view siteName);
std::string MakeActionSiteURL(std::string_view url);
std::string MakeOperatorSiteURL(std::string_view url, std::uint32_t number);
std::string MakeMailboxSiteURL(std::string_view url, std::uint64_t number);

// Digits with blanks ignored anywhere; 0 for an empty text, any other byte or
// a value above 4,294,967,295.
std::uint32_t ParseLenientDecimal(std::string_view text);
// The file name after a path's last '/' or '\' (points into `path`).
const char* FileNameOfPath(const char* path);
// 1 to 64 ASCII letters, digits, '_' or '-'.
bool IsValidSiteNameText(std::string_view text);
