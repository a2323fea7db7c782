/*
 * Splits URL text in one pass that stores only pointers to the delimiters, with null meaning
 * absent. Each constructor, and assignment between distinct objects, runs Scan; the accessors
 * later build ranges from the stored pointers through helpers such as AuthorityEnd and HostBegin.
 * The URLText functions are separate: they check for ASCII and copy without parsing.
 */
#include "formats/url/URLInfo.h"

#include "foundation/numbers/Numerals.h"

namespace {

bool AllAscii(const std::uint8_t* begin, const std::uint8_t* end) {
  for (const std::uint8_t* p = begin; p < end; ++p) {
    if (*p >= 0x80) return false;
  }
  return true;
}

}  // namespace

URLInfo::URLInfo(Text text) : begin_(text.Begin()), end_(text.End()) { Scan(); }

URLInfo::URLInfo(const std::uint8_t* begin, const std::uint8_t* end) : begin_(begin), end_(end) {
  if (!AllAscii(begin, end)) throw URLInfoNonAscii();
  Scan();
}

// Scans again instead of copying positions; both objects view the same text, so the results agree
// while it is unchanged.
URLInfo::URLInfo(const URLInfo& other) : begin_(other.begin_), end_(other.end_) { Scan(); }

URLInfo& URLInfo::operator=(const URLInfo& other) {
  if (this != &other) {
    begin_ = other.begin_;
    end_ = other.end_;
    // Scan sets only the marks it meets and tests earlier ones as it goes, so marks left from the
    // old text would misdirect it.
    scheme_colon_ = authority_start_ = user_info_end_ = port_colon_ = nullptr;
    path_start_ = query_mark_ = fragment_mark_ = nullptr;
    Scan();
  }
  return *this;
}

// Only seven characters mean anything to the scan; it records positions and
// never rejects. A '/' is recorded only where it can start a path or open an
// authority, so the first ':' before any recorded path start ends the scheme
// whatever precedes it ("a/b:c" has the scheme "a/b").
void URLInfo::Scan() {
  Position bracket_open = nullptr;
  Position bracket_close = nullptr;
  for (Position p = begin_; p < end_; ++p) {
    switch (*p) {
      case '#':
        fragment_mark_ = p;
        return;
      case '/':
        // Once a query has begun, '/' is ordinary text.
        if (query_mark_) break;
        if (p == begin_ || (scheme_colon_ && p == scheme_colon_ + 1)) {
          path_start_ = p;
        } else if (!authority_start_) {
          if (path_start_ && path_start_ + 1 == p) {
            authority_start_ = path_start_;
            path_start_ = nullptr;
          }
        } else if (!path_start_) {
          path_start_ = p;
        }
        break;
      case ':':
        if (path_start_ || query_mark_) break;
        if (authority_start_) {
          // Colons of an IPv6 literal never end the host.
          if (bracket_open && !bracket_close) break;
          port_colon_ = p;
        } else if (!scheme_colon_) {
          scheme_colon_ = p;
        }
        break;
      case '?':
        // An opaque URL has no query: in "mailto:x?y" the '?' stays in the opaque part.
        if (query_mark_ || IsOpaque()) break;
        query_mark_ = p;
        break;
      case '@':
        if (authority_start_ && !path_start_ && !query_mark_) {
          user_info_end_ = p;
          port_colon_ = nullptr;
        }
        break;
      case '[':
        if (authority_start_ && !path_start_ && !bracket_open) bracket_open = p;
        break;
      case ']':
        if (bracket_open) bracket_close = p;
        break;
      default:
        break;
    }
  }
}

// The marks are tested in the order they can occur in the text, so the first one present is the
// nearest end.
URLInfo::Position URLInfo::AuthorityEnd() const {
  if (path_start_) return path_start_;
  if (query_mark_) return query_mark_;
  if (fragment_mark_) return fragment_mark_;
  return end_;
}

URLInfo::Position URLInfo::ComponentEnd() const {
  if (query_mark_) return query_mark_;
  if (fragment_mark_) return fragment_mark_;
  return end_;
}

bool URLInfo::HasOpaquePart() const {
  // Text without a scheme counts too: "a/b" records no path start, and this is how Path() still
  // returns it whole.
  return !authority_start_ && !path_start_ && OpaqueStart() < ComponentEnd();
}

bool URLInfo::HasPort() const { return port_colon_ && port_colon_ + 1 < AuthorityEnd(); }

URLInfo::Position URLInfo::HostBegin() const {
  // The 2 skips the "//", so without user info the caller must have checked that there is an
  // authority.
  return user_info_end_ ? user_info_end_ + 1 : authority_start_ + 2;
}

URLInfo::Position URLInfo::HostEnd() const { return port_colon_ ? port_colon_ : AuthorityEnd(); }

bool URLInfo::HasBracketedHost() const {
  if (!authority_start_) return false;
  const Text host(HostBegin(), HostEnd());
  // The length test ensures that HostAddress can drop one byte at each end; "[]" gives an empty
  // address.
  return host.Length() >= 2 && host.First() == '[' && host.Last() == ']';
}

URLInfo::Text URLInfo::Scheme() const {
  if (!scheme_colon_) throw NoSchemeError();
  return Text(begin_, scheme_colon_);
}

URLInfo::Text URLInfo::SchemeSpecificPart() const {
  if (!scheme_colon_) throw NoSchemeError();
  return Text(scheme_colon_ + 1, fragment_mark_ ? fragment_mark_ : end_);
}

URLInfo::Text URLInfo::Authority() const {
  if (!authority_start_) throw NoAuthorityError();
  return Text(authority_start_ + 2, AuthorityEnd());
}

URLInfo::Text URLInfo::UserInfo() const {
  if (!authority_start_) throw NoAuthorityError();
  if (!user_info_end_) throw NoUserInfoError();
  return Text(authority_start_ + 2, user_info_end_);
}

URLInfo::Text URLInfo::Host() const {
  if (!authority_start_) throw NoHostError();
  return Text(HostBegin(), HostEnd());
}

URLInfo::Text URLInfo::HostAddress() const {
  const Text host = Host();
  if (!HasBracketedHost()) return host;
  return Text(host.Begin() + 1, host.End() - 1);
}

std::uint32_t URLInfo::Port() const {
  // An empty port fails here with NoPortError, while port text that the parser refuses gives
  // InvalidPortNumber.
  if (!HasPort()) throw NoPortError();
  std::uint32_t value = 0;
  if (ParseUnsignedNumeral32(Text(port_colon_ + 1, AuthorityEnd()), value) != 0) {
    throw InvalidPortNumber();
  }
  return value;
}

URLInfo::Text URLInfo::Path() const {
  if (path_start_) return Text(path_start_, ComponentEnd());
  if (!HasOpaquePart()) throw NoPathError();
  return Text(OpaqueStart(), ComponentEnd());
}

URLInfo::Text URLInfo::Query() const {
  if (!query_mark_) throw NoQueryError();
  return Text(query_mark_ + 1, fragment_mark_ ? fragment_mark_ : end_);
}

URLInfo::Text URLInfo::Fragment() const {
  if (!fragment_mark_) throw NoFragmentError();
  return Text(fragment_mark_ + 1, end_);
}

URLInfo::Text URLInfo::WithoutFragment() const {
  return Text(begin_, fragment_mark_ ? fragment_mark_ : end_);
}

CopiedUString<UTF8> URLText(const std::uint8_t* begin, const std::uint8_t* end) {
  if (!AllAscii(begin, end)) throw URLNonAscii();
  return CopiedUString<UTF8>(begin, end);
}

void URLText(CopiedUString<UTF8>& target, const std::uint8_t* begin, const std::uint8_t* end) {
  // The whole range is checked before Assign is reached, so a bad last byte still leaves target
  // untouched.
  if (!AllAscii(begin, end)) throw URLNonAscii();
  target.Assign(UStringRef<UTF8>(begin, end));
}
