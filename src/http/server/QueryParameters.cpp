#include "http/server/QueryParameters.h"

#include "formats/url/URLComponents.h"
#include "formats/url/URLEncoding.h"
#include "formats/url/URLInfo.h"

namespace {

CopiedUString<UTF8> DecodeQueryText(const std::uint8_t* begin, const std::uint8_t* end) {
  CopiedUString<UTF8> text(begin, end);
  for (std::uint64_t i = 0; i < text.Length(); ++i) {
    if (text[i] == '+') text[i] = ' ';
  }
  return URLDecode(text.Ref());
}

bool IsSeparator(std::uint8_t c) { return c == '&' || c == ';'; }

}  // namespace

QueryParameterList ParseQueryParameters(UStringRef<UTF8> query) {
  QueryParameterList result;
  const std::uint8_t* p = query.Begin();
  const std::uint8_t* const last = query.End();
  while (p < last) {
    // Name scan: a separator before any '=' drops what stood before it.
    const std::uint8_t* nameBegin = p;
    while (p < last && *p != '=') {
      if (IsSeparator(*p)) nameBegin = p + 1;
      ++p;
    }
    const std::uint8_t* nameEnd = p;
    if (p == last) {
      // A bare last name without '=' counts when it is not empty.
      if (nameBegin < nameEnd) result.push_back({DecodeQueryText(nameBegin, nameEnd), CopiedUString<UTF8>()});
      break;
    }
    ++p;  // the '='
    const std::uint8_t* valueBegin = p;
    while (p < last && !IsSeparator(*p)) ++p;
    const std::uint8_t* valueEnd = p;
    if (p < last) {
      // Ended by a separator: added whatever it holds, even (empty, empty).
      result.push_back({DecodeQueryText(nameBegin, nameEnd), DecodeQueryText(valueBegin, valueEnd)});
      ++p;
    } else if (nameBegin < nameEnd || valueBegin < valueEnd) {
      // At the end of the text a pair with '=' counts when its name or its
      // value is not empty: a lone "=" adds nothing.
      result.push_back({DecodeQueryText(nameBegin, nameEnd), DecodeQueryText(valueBegin, valueEnd)});
    }
  }
  return result;
}

bool IsSensitiveParameterName(UStringRef<UTF8> name) noexcept {
  static constexpr std::string_view Marker = "Password";
  const std::string_view text = AsStringView(name);
  if (text.find(Marker) != std::string_view::npos) return true;
  static constexpr std::string_view ExactNames[] = {"SavedReportCode", "domainpass", "emailServerClientID",
                                                    "emailServerClientSecret", "emailServerTenantID"};
  for (std::string_view exact : ExactNames) {
    if (text == exact) return true;
  }
  return false;
}

CopiedUString<UTF8> RedactURLForLog(const URLInfo& url) {
  // A password in the user information ("user:secret@host") is a secret too;
  // only the user name before the colon is shown.
  const bool userInfoPassword = url.HasUserInfo() && url.UserInfo().Contains(':');
  if (!url.HasQuery() && !userInfoPassword) return CopiedUString<UTF8>(url.WholeText());
  URLComponents components(url);
  if (userInfoPassword) {
    const UStringRef<UTF8> info = url.UserInfo();
    std::uint64_t colon = 0;
    while (info[colon] != ':') ++colon;
    CopiedUString<UTF8> masked(info.Slice(0, colon + 1));
    masked.AppendText(MakeRef(RedactedValueText));
    components.SetUserInfo(masked.Ref());
  }
  if (url.HasQuery()) {
    const QueryParameterList pairs = ParseQueryParameters(url.Query());
    URLQueryBuilder query;
    for (const QueryParameter& pair : pairs) {
      const UStringRef<UTF8> value = IsSensitiveParameterName(pair.name.Ref()) ? MakeRef(RedactedValueText)
                                                                               : pair.value.Ref();
      const CopiedUString<UTF8> name = query.EncodeText(pair.name.Ref());
      const CopiedUString<UTF8> encoded = query.EncodeText(value);
      query.AddParameter(name.Ref(), encoded.Ref());
    }
    components.SetQuery(query.Text());
  }
  return components.Compose();
}

CopiedUString<UTF8> RedactURLTextForLog(UStringRef<UTF8> url) { return RedactURLForLog(URLInfo(url)); }
