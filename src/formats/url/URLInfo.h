#pragma once
// URLInfo: the one URL parser. A read-only view over URL text that records,
// in a single left-to-right scan, where each component begins and ends.
//
// The scan never rejects a text: what cannot be placed ends up in the path or
// in the scheme-specific part. Asking for a component the text lacks throws
// that component's own exception, so callers that treat a part as optional
// test the matching Has... operation first.
//
//   URLInfo url(MakeRef("x://user@host:8080/a/b?q#f"));
//   url.Host();   // "host"
//   url.Port();   // 8080
//   url.Path();   // "/a/b"
//
// Caveat: URLInfo borrows the text. The text must stay alive and unchanged for
// as long as the URLInfo or any range taken from it is used.
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

// Base of the missing-component family; its message says which part is missing.
class InvalidURLInfoUse : public ExceptionPL {
 protected:
  explicit InvalidURLInfoUse(UStringRef<UTF8> message) : ExceptionPL(message) {}
};

#define VLT_URLINFO_EXCEPTION(Name, Text)                        \
  class Name : public InvalidURLInfoUse {                        \
   public:                                                       \
    Name() : InvalidURLInfoUse(MakeRef("URLInfo: " Text)) {}     \
  }
VLT_URLINFO_EXCEPTION(NoSchemeError, "Attempt to use missing Scheme.");
VLT_URLINFO_EXCEPTION(NoAuthorityError, "Attempt to use missing Authority.");
VLT_URLINFO_EXCEPTION(NoUserInfoError, "Attempt to use missing UserInfo.");
VLT_URLINFO_EXCEPTION(NoHostError, "Attempt to use missing Host.");
VLT_URLINFO_EXCEPTION(NoPortError, "Attempt to use missing Port.");
VLT_URLINFO_EXCEPTION(InvalidPortNumber, "Invalid port number.");
VLT_URLINFO_EXCEPTION(NoPathError, "Attempt to use missing Path.");
VLT_URLINFO_EXCEPTION(NoQueryError, "Attempt to use missing Query.");
VLT_URLINFO_EXCEPTION(NoFragmentError, "Attempt to use missing Fragment.");
#undef VLT_URLINFO_EXCEPTION

// URL text from outside holding a byte of 0x80 or above.
VLT_DECLARE_EXCEPTION(URLNonAscii, DebuggableException);
// Text given to the checking URLInfo constructor holding a byte of 0x80 or above.
VLT_DECLARE_EXCEPTION(URLInfoNonAscii, DebuggableException);

class URLInfo {
 public:
  using Text = UStringRef<UTF8>;
  using Position = const std::uint8_t*;

  // Views and scans the text; never throws.
  explicit URLInfo(Text text);
  // Checks every byte first: a byte of 0x80 or above throws URLInfoNonAscii.
  URLInfo(const std::uint8_t* begin, const std::uint8_t* end);
  URLInfo(const URLInfo& other);
  URLInfo& operator=(const URLInfo& other);

  // Presence tests; none throws.
  bool HasScheme() const { return scheme_colon_ != nullptr; }
  bool HasAuthority() const { return authority_start_ != nullptr; }
  bool HasUserInfo() const { return user_info_end_ != nullptr; }
  bool HasQuery() const { return query_mark_ != nullptr; }
  bool HasFragment() const { return fragment_mark_ != nullptr; }
  // A scheme but neither an authority nor a path start ("mailto:x", "a:b/c").
  bool IsOpaque() const { return scheme_colon_ && !authority_start_ && !path_start_; }
  bool HasOpaquePart() const;
  bool HasPath() const { return path_start_ != nullptr || HasOpaquePart(); }
  // An empty port ("host:") counts as no port.
  bool HasPort() const;
  bool HasBracketedHost() const;

  // Component accessors: ranges into the viewed text; each throws its
  // component's exception when the component is missing.
  Text Scheme() const;
  Text SchemeSpecificPart() const;
  Text Authority() const;
  Text UserInfo() const;
  // IPv6 literals keep their brackets.
  Text Host() const;
  // The host without enclosing brackets.
  Text HostAddress() const;
  // Any decimal value up to 4294967295; no table of default ports.
  std::uint32_t Port() const;
  // For an opaque URL, its opaque part.
  Text Path() const;
  Text Query() const;
  Text Fragment() const;
  Text WithoutFragment() const;
  Text WholeText() const { return Text(begin_, end_); }

  // Equivalence and order of URL texts (percent-escapes do not make two URLs
  // different); see URLEquivalence.h.
  static bool Equals(Text a, Text b);
  static bool Less(Text a, Text b);

 private:
  void Scan();
  Position AuthorityEnd() const;
  Position ComponentEnd() const;
  Position OpaqueStart() const { return scheme_colon_ ? scheme_colon_ + 1 : begin_; }
  Position HostBegin() const;
  Position HostEnd() const;

  Position begin_;
  Position end_;
  Position scheme_colon_ = nullptr;
  Position authority_start_ = nullptr;
  Position user_info_end_ = nullptr;
  Position port_colon_ = nullptr;
  Position path_start_ = nullptr;
  Position query_mark_ = nullptr;
  Position fragment_mark_ = nullptr;
};

// Owned URL text made from outside bytes; a byte of 0x80 or above throws
// URLNonAscii and nothing is built.
[[nodiscard]] CopiedUString<UTF8> URLText(const std::uint8_t* begin, const std::uint8_t* end);
// The same, assigned to an existing text (left unchanged on failure).
void URLText(CopiedUString<UTF8>& target, const std::uint8_t* begin, const std::uint8_t* end);
