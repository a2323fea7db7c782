/*
 * Turns cookie records into "Set-Cookie" text and splits a "Cookie" value back into records.
 * Writing goes from BuildSetCookieHeader, which supplies the clock, to SetCookieText and the
 * attribute appenders. Reading feeds a tokenizer that drives HTTPCookieReceiver, where the last
 * ";" or "=" seen decides which field the next token fills.
 */
#include "diagnostics/HTTPCookie.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "http/server/HTTPHeaderMap.h"

namespace {

// ";" and "=" split a cookie value besides the usual delimiters.
constexpr Ascii::CharacterClass CookieDelimiters = Ascii::CharacterClass::Of(";=");

// The tokenizer gets the value in pieces of this size; a token may span them.
constexpr std::size_t FeedPieceBytes = 4096;

std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

HTTPCookie& HTTPCookie::SetName(UStringRef<UTF8> text) {
  name_ = CopiedUString<UTF8>(text);
  return *this;
}
HTTPCookie& HTTPCookie::SetValue(UStringRef<UTF8> text) {
  value_ = CopiedUString<UTF8>(text);
  return *this;
}
HTTPCookie& HTTPCookie::SetMaxAge(std::int64_t seconds) {
  maxAge_ = seconds;
  return *this;
}
HTTPCookie& HTTPCookie::SetSecure(bool on) {
  secure_ = on;
  return *this;
}
HTTPCookie& HTTPCookie::SetHttpOnly(bool on) {
  httpOnly_ = on;
  return *this;
}
HTTPCookie& HTTPCookie::SetSameSiteStrict(bool on) {
  sameSiteStrict_ = on;
  return *this;
}

void AppendCookieFlagAttribute(std::string& text, std::string_view name, bool flag) {
  if (!flag) return;
  text.append(name);
  text += ';';
}

// The number must be NoMaxAge or not negative, since it is written as unsigned.
void AppendCookieNumberAttribute(std::string& text, std::string_view name, std::int64_t number) {
  if (number == HTTPCookie::NoMaxAge) return;
  text.append(name);
  text += '=';
  text += std::to_string(static_cast<std::uint64_t>(number));
  text += ';';
}

void AppendCookieTextAttribute(std::string& text, std::string_view name, std::string_view value) {
  text.append(name);
  text += '=';
  text.append(value);
  text += ';';
}

// The day and month names come from fixed tables, so the locale cannot change them. Time 0 gives
// "Thu, 01 Jan 1970 00:00:00 +0000".
std::string CookieDateText(std::int64_t secondsSince1970) {
  static constexpr const char* Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t when = static_cast<std::time_t>(secondsSince1970);
  std::tm parts{};
  // tm_year counts from 1900. Limiting the year to 0 through 9999 keeps it at four digits and the
  // text at 31 characters, which fits the buffer.
  if (gmtime_r(&when, &parts) == nullptr || parts.tm_year + 1900 > 9999 || parts.tm_year + 1900 < 0) return {};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", Days[parts.tm_wday], parts.tm_mday,
                Months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// Name s, value ab, Max-Age 600 and time 0 give s="ab";Max-Age=600;Expires=Thu, 01 Jan 1970
// 00:10:00 +0000; when no flag is set.
std::string SetCookieText(const HTTPCookie& cookie, std::int64_t nowSeconds) {
  if (cookie.Name().IsEmpty()) return {};
  std::string text(AsStringView(cookie.Name().Ref()));
  text += '=';
  if (!cookie.Value().IsEmpty()) {
    text += '"';
    // The value is not escaped, so it must not contain a double quote.
    text.append(AsStringView(cookie.Value().Ref()));
    text += '"';
  }
  text += ';';
  AppendCookieFlagAttribute(text, "Secure", cookie.Secure());
  AppendCookieFlagAttribute(text, "HttpOnly", cookie.HttpOnly());
  if (cookie.SameSiteStrict()) AppendCookieTextAttribute(text, "SameSite", "Strict");
  if (cookie.MaxAge() != HTTPCookie::NoMaxAge) {
    AppendCookieNumberAttribute(text, "Max-Age", cookie.MaxAge());
    // A Max-Age beyond what a date can show gets the latest date there is
    // rather than none, so older clients still keep the cookie.
    const std::int64_t latest = 253402300799;  // 9999-12-31 23:59:59
    // Comparing with the remaining span avoids the overflow that adding a huge Max-Age to the
    // current time could cause. Only Expires is capped; Max-Age is written in full.
    const std::int64_t expires =
        cookie.MaxAge() > latest - nowSeconds ? latest : nowSeconds + cookie.MaxAge();
    AppendCookieTextAttribute(text, "Expires", CookieDateText(expires));
  }
  return text;
}

void BuildSetCookieHeader(HTTPHeaderMap& headers, const HTTPCookie& cookie) {
  if (cookie.Name().IsEmpty()) return;
  const std::string text = SetCookieText(cookie, NowSeconds());
  headers.Add(MakeRef("Set-Cookie"), MakeRef(text));
}

// text_ keeps a pointer to this receiver, so the receiver must stay in place while tokens arrive.
HTTPCookieReceiver::HTTPCookieReceiver() : StructuredFieldReceiver(&CookieDelimiters) { text_.Aim(*this); }

void HTTPCookieReceiver::Restart() {
  cookie_ = HTTPCookie();
  // A blank matches neither case in TakeToken, so the first token becomes a name.
  lastDelimiter_ = ' ';
}

void HTTPCookieReceiver::Begin() { Restart(); }

void HTTPCookieReceiver::Delimiter(std::uint8_t b) {
  // Other delimiters leave the aim unchanged.
  if (b == ';' || b == '=') lastDelimiter_ = b;
}

DataReceiver& HTTPCookieReceiver::Atom() { return text_; }

void HTTPCookieReceiver::FieldText::End() { owner_->TakeToken(bytes_); }

// For "a=1; b=2", a becomes the name and 1 the value; b then stores the first cookie and starts
// the next, and End stores b. Because storing waits for a token after ";", a trailing ";" adds no
// extra cookie.
void HTTPCookieReceiver::TakeToken(std::string_view text) {
  switch (lastDelimiter_) {
    case ';':
      if (target_ != nullptr) target_->push_back(cookie_);
      Restart();
      cookie_.SetName(MakeRef(text));
      break;
    case '=':
      cookie_.SetValue(MakeRef(text));
      break;
    default:
      cookie_.SetName(MakeRef(text));
      break;
  }
}

// The last cookie has no following token to store it, so it is added here, even when it is empty.
void HTTPCookieReceiver::End() {
  if (target_ != nullptr) target_->push_back(cookie_);
}

std::vector<HTTPCookie> ParseCookieValue(UStringRef<UTF8> value) {
  std::vector<HTTPCookie> cookies;
  HTTPCookieReceiver receiver;
  receiver.SetTargetList(cookies);
  StructuredFieldMaker maker(receiver);
  maker.Begin();
  const std::uint8_t* p = value.Begin();
  while (p < value.End()) {
    // A value of 10000 bytes goes in as 4096, 4096 and 1808.
    const std::uint8_t* next = p + std::min<std::size_t>(FeedPieceBytes, static_cast<std::size_t>(value.End() - p));
    maker.ReceiveRange(p, next);
    p = next;
  }
  maker.End();
  return cookies;
}

std::vector<HTTPCookie> ParseCookies(const HTTPHeaderMap& headers) {
  const std::optional<UStringRef<UTF8>> value = headers.FirstValue(MakeRef("Cookie"));
  return ParseCookieValue(value ? *value : MakeRef(""));
}
