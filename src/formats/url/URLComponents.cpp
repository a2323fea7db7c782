#include "formats/url/URLComponents.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "formats/url/URLEncoding.h"
#include "foundation/numbers/Numerals.h"

namespace {

using Text = UStringRef<UTF8>;

Text ComponentLiteral(const char* s) { return MakeRef(std::string_view(s)); }

const std::uint8_t* FindByteIn(Text text, std::uint8_t byte) {
  const void* found = text.IsEmpty() ? nullptr : std::memchr(text.Begin(), byte, text.Length());
  return found ? static_cast<const std::uint8_t*>(found) : text.End();
}

bool TextEquals(Text a, std::string_view b) { return AsStringView(a) == b; }

// Drops the last segment of the output of dot-segment removal. An output
// ending in '/' loses that '/' first, so an empty segment before ".." takes
// the segment before it as well.
void RemoveLastSegment(CopiedUString<UTF8>& output) {
  if (output.IsEmpty()) return;
  const std::uint8_t* begin = output.Begin();
  const std::uint8_t* end = output.End();
  if (end[-1] == '/') --end;
  const std::uint8_t* cut = end;
  while (cut > begin && cut[-1] != '/') --cut;
  if (cut > begin) --cut;  // the '/' that starts the last segment goes too
  output.SetEnd(cut);
}

}  // namespace

// --- URLPathBuilder -------------------------------------------------------

URLPathBuilder& URLPathBuilder::AppendSegment(UStringRef<UTF8> segment) {
  EnsureTrailingSlash();
  path_.AppendText(URLEncodeToUString(segment, URLPathSegmentCharacters()).Ref());
  return *this;
}

URLPathBuilder& URLPathBuilder::AppendSegmentWithParameter(UStringRef<UTF8> segment,
                                                           UStringRef<UTF8> parameter) {
  EnsureTrailingSlash();
  path_.AppendText(URLEncodeToUString(segment, URLPathSegmentCharacters()).Ref());
  path_.AppendText(static_cast<std::uint8_t>(';'));
  path_.AppendText(URLEncodeToUString(parameter, URLPathSegmentCharacters()).Ref());
  return *this;
}

URLPathBuilder& URLPathBuilder::AppendPath(UStringRef<UTF8> encoded_path) {
  EnsureTrailingSlash();
  if (!path_.IsEmpty() && PathBeginsWithSlash(encoded_path)) encoded_path.DropFront(1);
  path_.AppendText(encoded_path);
  return *this;
}

URLPathBuilder& URLPathBuilder::EnsureTrailingSlash() {
  if (!path_.IsEmpty() && path_.Ref().Last() != '/') path_.AppendText(static_cast<std::uint8_t>('/'));
  return *this;
}

URLPathBuilder& URLPathBuilder::EnsureLeadingSlash() {
  if (!PathBeginsWithSlash(path_.Ref())) {
    CopiedUString<UTF8> with_slash(ComponentLiteral("/"));
    with_slash.AppendText(path_.Ref());
    path_ = std::move(with_slash);
  }
  return *this;
}

URLPathBuilder& URLPathBuilder::StripLeadingSlash() {
  if (PathBeginsWithSlash(path_.Ref())) path_.EraseAt(0, 1);
  return *this;
}

URLPathBuilder& URLPathBuilder::Clear() {
  path_.Clear();
  return *this;
}

URLComponents& URLPathBuilder::ApplyTo() { return target_->SetPath(path_.Ref()); }

// --- URLQueryBuilder ------------------------------------------------------

namespace {

// The query set without the characters that separate or mean something in a
// form query ('&', '+', ';', '=', '?'), with the space, which is then written
// as '+'.
Ascii::CharacterClass QueryBuilderCharacters() {
  Ascii::CharacterClass set = URLQueryCharacters();
  for (char c : std::string_view("&+;=?")) set.Exclude(static_cast<std::uint8_t>(c));
  set.Include(static_cast<std::uint8_t>(' '));
  return set;
}

}  // namespace

URLQueryBuilder::URLQueryBuilder() : set_(QueryBuilderCharacters()) {}

URLQueryBuilder::URLQueryBuilder(UStringRef<UTF8> query) : query_(query), set_(QueryBuilderCharacters()) {}

CopiedUString<UTF8> URLQueryBuilder::EncodeText(UStringRef<UTF8> text) const {
  CopiedUString<UTF8> encoded = URLEncodeToUString(text, set_);
  for (std::uint64_t i = 0; i < encoded.Length(); ++i) {
    if (encoded[i] == ' ') encoded[i] = '+';
  }
  return encoded;
}

URLQueryBuilder& URLQueryBuilder::AddParameter(UStringRef<UTF8> name, UStringRef<UTF8> value) {
  if (!query_.IsEmpty()) query_.AppendText(static_cast<std::uint8_t>('&'));
  query_.AppendText(name);
  query_.AppendText(static_cast<std::uint8_t>('='));
  query_.AppendText(value);
  return *this;
}

URLQueryBuilder& URLQueryBuilder::AppendRaw(UStringRef<UTF8> text) {
  if (!query_.IsEmpty()) query_.AppendText(static_cast<std::uint8_t>('&'));
  query_.AppendText(text);
  return *this;
}

URLQueryBuilder& URLQueryBuilder::Clear() {
  query_.Clear();
  return *this;
}

URLComponents& URLQueryBuilder::ApplyTo() { return target_->SetQuery(query_.Ref()); }

// --- URLComponents --------------------------------------------------------

URLComponents::URLComponents(Text url) { Assign(URLInfo(url)); }

URLComponents::URLComponents(const URLInfo& url) { Assign(url); }

URLComponents& URLComponents::Assign(const URLInfo& url) {
  if (url.HasScheme()) SetScheme(url.Scheme());
  if (url.IsOpaque()) {
    SetSchemeSpecificPart(url.SchemeSpecificPart());
  } else {
    if (url.HasUserInfo()) SetUserInfo(url.UserInfo());
    if (url.HasAuthority()) SetHost(url.Host());
    if (url.HasPort()) SetPort(url.Port());
    if (url.HasPath()) SetPath(url.Path());
    if (url.HasQuery()) SetQuery(url.Query());
  }
  if (url.HasFragment()) SetFragment(url.Fragment());
  return *this;
}

CopiedUString<UTF8> URLComponents::Compose() const {
  CopiedUString<UTF8> out;
  if (scheme_) {
    out.AppendText(scheme_->Ref());
    out.AppendText(static_cast<std::uint8_t>(':'));
  }
  if (scheme_specific_part_) {
    out.AppendText(scheme_specific_part_->Ref());
  } else {
    if (host_) {
      out.AppendText(ComponentLiteral("//"));
      if (user_info_) {
        out.AppendText(user_info_->Ref());
        out.AppendText(static_cast<std::uint8_t>('@'));
      }
      out.AppendText(host_->Ref());
      if (port_) {
        char digits[16];
        const auto r = std::to_chars(digits, digits + sizeof digits, *port_);
        out.AppendText(static_cast<std::uint8_t>(':'));
        out.AppendText(MakeRef(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits))));
      }
    }
    if (path_) {
      const Text path = path_->Ref();
      if (host_) {
        // Behind an authority the path must be absolute; it is normalised
        // here so that every URL with a host leaves without dot segments.
        CopiedUString<UTF8> absolute(ComponentLiteral("/"));
        absolute.AppendText(PathWithoutLeadingSlash(path));
        out.AppendText(RemoveDotSegments(absolute.Ref()).Ref());
      } else if (scheme_ || PathBeginsWithSlash(path)) {
        out.AppendText(path);
      } else {
        // A ':' in the first segment of a relative path would read back as
        // the end of a scheme.
        const std::uint8_t* slash = FindByteIn(path, '/');
        const Text first(path.Begin(), slash);
        if (first.Contains(':')) {
          out.AppendText(URLEncodeToUString(first, URLPathSegmentNoColonCharacters()).Ref());
          out.AppendText(Text(slash, path.End()));
        } else {
          out.AppendText(path);
        }
      }
    }
    if (query_ && !query_->IsEmpty()) {
      out.AppendText(static_cast<std::uint8_t>('?'));
      out.AppendText(query_->Ref());
    }
  }
  if (fragment_) {
    out.AppendText(static_cast<std::uint8_t>('#'));
    out.AppendText(fragment_->Ref());
  }
  return out;
}

URLComponents& URLComponents::SetScheme(Text scheme) {
  Set(scheme_, scheme);
  return *this;
}

URLComponents& URLComponents::SetSchemeSpecificPart(Text part) {
  Set(scheme_specific_part_, part);
  return *this;
}

URLComponents& URLComponents::SetUserInfo(Text user_info) {
  Set(user_info_, user_info);
  return *this;
}

URLComponents& URLComponents::SetHost(Text host) {
  if (host.IsEmpty() || !host.Contains(':') || host.First() == '[') {
    Set(host_, host);
  } else {
    CopiedUString<UTF8> bracketed(ComponentLiteral("["));
    bracketed.AppendText(host);
    bracketed.AppendText(static_cast<std::uint8_t>(']'));
    host_ = std::make_unique<CopiedUString<UTF8>>(std::move(bracketed));
  }
  return *this;
}

URLComponents& URLComponents::SetPort(std::uint32_t port) {
  port_ = std::make_unique<std::uint32_t>(port);
  return *this;
}

URLComponents& URLComponents::SetPath(Text path) {
  Set(path_, path);
  return *this;
}

URLComponents& URLComponents::SetPath(const char* path) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(path);
  const URLPathRef checked(begin, begin + std::strlen(path));
  return SetPath(checked.Text());
}

URLComponents& URLComponents::SetQuery(Text query) {
  Set(query_, query);
  return *this;
}

URLComponents& URLComponents::SetFragment(Text fragment) {
  Set(fragment_, fragment);
  return *this;
}

URLComponents& URLComponents::SetAuthority(Text authority) {
  ClearAuthority();
  Text host_part = authority;
  const std::uint8_t* at = FindByteIn(authority, '@');
  if (at != authority.End()) {
    const URLEncodedDataRef user_info(authority.Begin(), at);
    SetUserInfo(user_info.Text());
    host_part = Text(at + 1, authority.End());
  }
  const std::uint8_t* colon = host_part.End();
  if (host_part.Length() > 1 && host_part.First() == '[') {
    const Text after_bracket(host_part.Begin() + 1, host_part.End());
    const std::uint8_t* close = FindByteIn(after_bracket, ']');
    if (close != after_bracket.End()) {
      colon = FindByteIn(Text(close, host_part.End()), ':');
    } else {
      colon = FindByteIn(after_bracket, ':');
    }
  } else {
    colon = FindByteIn(host_part, ':');
  }
  if (colon == host_part.End()) {
    SetHost(host_part);
    return *this;
  }
  SetHost(Text(host_part.Begin(), colon));
  std::uint32_t port = 0;
  if (ParseUnsignedNumeral32(Text(colon + 1, host_part.End()), port) == 0) SetPort(port);
  return *this;
}

URLComponents& URLComponents::EncodeAndSetUserInfo(Text user_info) {
  user_info_ = std::make_unique<CopiedUString<UTF8>>(URLEncodeToUString(user_info, URLUserInfoCharacters()));
  return *this;
}

URLComponents& URLComponents::EncodeAndSetQuery(Text query) {
  query_ = std::make_unique<CopiedUString<UTF8>>(URLEncodeToUString(query, URLQueryCharacters()));
  return *this;
}

URLComponents& URLComponents::EncodeAndSetFragment(Text fragment) {
  fragment_ = std::make_unique<CopiedUString<UTF8>>(URLEncodeToUString(fragment, URLFragmentCharacters()));
  return *this;
}

URLComponents& URLComponents::ClearSchemeSpecificPart() {
  scheme_specific_part_.reset();
  return *this;
}

URLComponents& URLComponents::ClearUserInfo() {
  user_info_.reset();
  return *this;
}

URLComponents& URLComponents::ClearHost() {
  host_.reset();
  return *this;
}

URLComponents& URLComponents::ClearPort() {
  port_.reset();
  return *this;
}

URLComponents& URLComponents::ClearPath() {
  path_.reset();
  return *this;
}

URLComponents& URLComponents::ClearQuery() {
  query_.reset();
  return *this;
}

URLComponents& URLComponents::ClearFragment() {
  fragment_.reset();
  return *this;
}

URLComponents& URLComponents::ClearAuthority() {
  user_info_.reset();
  host_.reset();
  port_.reset();
  return *this;
}

URLComponents& URLComponents::Clear() {
  scheme_.reset();
  scheme_specific_part_.reset();
  ClearAuthority();
  path_.reset();
  query_.reset();
  fragment_.reset();
  return *this;
}

URLPathBuilder URLComponents::PathBuilder() {
  URLPathBuilder builder(path_ ? path_->Ref() : Text());
  builder.target_ = this;
  return builder;
}

URLQueryBuilder URLComponents::QueryBuilder() {
  URLQueryBuilder builder(query_ ? query_->Ref() : Text());
  builder.target_ = this;
  return builder;
}

// --- Free functions -------------------------------------------------------

CopiedUString<UTF8> MakeURLWithScheme(UStringRef<UTF8> url, bool https) {
  if (!https) return CopiedUString<UTF8>(url);
  URLComponents components(url);
  components.SetScheme(ComponentLiteral("https"));
  return components.Compose();
}

CopiedUString<UTF8> MakeURLWithHTTPScheme(UStringRef<UTF8> url) {
  URLComponents components(url);
  components.SetScheme(ComponentLiteral("http"));
  return components.Compose();
}

CopiedUString<UTF8> MakeSegmentReference(UStringRef<UTF8> segment) {
  URLComponents reference;
  reference.PathBuilder().AppendSegment(segment).ApplyTo();
  return reference.Compose();
}

CopiedUString<UTF8> MakeDirectoryReference(UStringRef<UTF8> segment) {
  URLComponents reference;
  reference.PathBuilder().AppendSegment(segment).AppendSegment(Text()).ApplyTo();
  return reference.Compose();
}

CopiedUString<UTF8> RemoveDotSegments(UStringRef<UTF8> path) {
  CopiedUString<UTF8> output;
  Text input = path;
  while (!input.IsEmpty()) {
    if (StartsWithText(input, ComponentLiteral("../"))) {
      input.DropFront(3);
    } else if (StartsWithText(input, ComponentLiteral("./"))) {
      input.DropFront(2);
    } else if (StartsWithText(input, ComponentLiteral("/./"))) {
      input.DropFront(2);
    } else if (TextEquals(input, "/.")) {
      input = ComponentLiteral("/");
    } else if (StartsWithText(input, ComponentLiteral("/../"))) {
      input.DropFront(3);
      RemoveLastSegment(output);
    } else if (TextEquals(input, "/..")) {
      input = ComponentLiteral("/");
      RemoveLastSegment(output);
    } else if (TextEquals(input, "..") || TextEquals(input, ".")) {
      input = Text();
    } else {
      const Text segment = FirstPathSegment(input);
      output.AppendText(segment);
      input.DropFront(segment.Length());
    }
  }
  return output;
}

UStringRef<UTF8> FirstPathSegment(UStringRef<UTF8> path) {
  if (path.IsEmpty()) return path;
  if (path.First() == '/') {
    const Text rest(path.Begin() + 1, path.End());
    return Text(path.Begin(), FindByteIn(rest, '/'));
  }
  return Text(path.Begin(), FindByteIn(path, '/'));
}

bool PathBeginsWithSlash(UStringRef<UTF8> path) { return !path.IsEmpty() && path.First() == '/'; }

UStringRef<UTF8> PathWithoutLeadingSlash(UStringRef<UTF8> path) {
  if (PathBeginsWithSlash(path)) path.DropFront(1);
  return path;
}

bool StartsWithText(UStringRef<UTF8> text, UStringRef<UTF8> prefix) {
  return text.Length() >= prefix.Length() &&
         (prefix.IsEmpty() || std::memcmp(text.Begin(), prefix.Begin(), prefix.Length()) == 0);
}
