#pragma once
// Cookies of the diagnostics page: the record, the text of its "Set-Cookie"
// header and the reader that turns a "Cookie" request header back into
// records.
//
//   HTTPCookie session;
//   session.SetName(MakeRef("s")).SetValue(token.Ref()).SetSecure(true).SetHttpOnly(true).SetMaxAge(600);
//   BuildSetCookieHeader(headers, session);   // s="...";Secure;HttpOnly;Max-Age=600;Expires=...;
//   std::vector<HTTPCookie> sent = ParseCookies(request.GetHeaders());
//
// The header text has no blank between its parts and every part ends with
// ";". Reading splits the value with the structured-field tokenizer, with ";"
// and "=" as extra delimiters: of several tokens aimed at the same field the
// last one wins ("a=1.5" reads as a with value 5; quote a value to keep its
// dots). Comments and bracketed literals are dropped. A control byte other
// than TAB throws InvalidMIMEData.
#include <cstdint>
#include <vector>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "formats/mime/StructuredFields.h"

class HTTPHeaderMap;

class HTTPCookie {
 public:
  static constexpr std::int64_t NoMaxAge = -1;

  HTTPCookie() = default;

  HTTPCookie& SetName(UStringRef<UTF8> text);
  HTTPCookie& SetValue(UStringRef<UTF8> text);
  // NoMaxAge leaves both Max-Age and Expires out.
  HTTPCookie& SetMaxAge(std::int64_t seconds);
  HTTPCookie& SetSecure(bool on);
  HTTPCookie& SetHttpOnly(bool on);
  // "SameSite=Strict": the browser sends the cookie only with requests that
  // start on the relay's own pages, so another site cannot make a logged-in
  // browser act on the relay.
  HTTPCookie& SetSameSiteStrict(bool on);

  const CopiedUString<UTF8>& Name() const { return name_; }
  const CopiedUString<UTF8>& Value() const { return value_; }
  std::int64_t MaxAge() const { return maxAge_; }
  bool Secure() const { return secure_; }
  bool HttpOnly() const { return httpOnly_; }
  bool SameSiteStrict() const { return sameSiteStrict_; }

 private:
  CopiedUString<UTF8> name_;
  CopiedUString<UTF8> value_;
  std::int64_t maxAge_ = NoMaxAge;
  bool secure_ = false;
  bool httpOnly_ = false;
  bool sameSiteStrict_ = false;
};

// Appenders of one attribute, each ending in ";": "{n};" when the flag is
// set, "{n}={u};" when the number is not NoMaxAge, "{n}={v};" always.
void AppendCookieFlagAttribute(std::string& text, std::string_view name, bool flag);
void AppendCookieNumberAttribute(std::string& text, std::string_view name, std::int64_t number);
void AppendCookieTextAttribute(std::string& text, std::string_view name, std::string_view value);

// The "Set-Cookie" text with Expires counted from `nowSeconds` (seconds since
// 1970, UTC): name="value"; (name=; for an empty value), then Secure,
// HttpOnly, SameSite, Max-Age and Expires as they apply. Empty for a cookie without a
// name.
[[nodiscard]] std::string SetCookieText(const HTTPCookie& cookie, std::int64_t nowSeconds);
// Adds the "Set-Cookie" header for the current time; nothing for a cookie
// without a name. The header map's size limit applies.
void BuildSetCookieHeader(HTTPHeaderMap& headers, const HTTPCookie& cookie);

// An HTTP date in zone +0000 ("Sat, 12 Dec 2026 04:41:00 +0000"); empty when
// the time cannot be broken down.
[[nodiscard]] std::string CookieDateText(std::int64_t secondsSince1970);

// Builds cookies from the pieces of one "Cookie" value.
class HTTPCookieReceiver : public StructuredFieldReceiver {
 public:
  HTTPCookieReceiver();
  void SetTargetList(std::vector<HTTPCookie>& target) { target_ = &target; }

  void Begin() override;
  void Delimiter(std::uint8_t b) override;
  DataReceiver& Atom() override;
  void End() override;

 private:
  // Collects one token's bytes into the field it is aimed at, replacing
  // what that field held.
  class FieldText : public DataReceiver {
   public:
    void Begin() override { bytes_.clear(); }
    void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
      bytes_.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    }
    void End() override;
    void Aim(HTTPCookieReceiver& owner) { owner_ = &owner; }

   private:
    HTTPCookieReceiver* owner_ = nullptr;
    std::string bytes_;
  };

  void Restart();
  void TakeToken(std::string_view text);

  HTTPCookie cookie_;
  std::uint8_t lastDelimiter_ = ' ';
  std::vector<HTTPCookie>* target_ = nullptr;
  FieldText text_;
};

// The cookies of the first "Cookie" header value (name compared ignoring
// ASCII case); without one, a list of one cookie with empty name and value.
[[nodiscard]] std::vector<HTTPCookie> ParseCookies(const HTTPHeaderMap& headers);
// The same for one header value.
[[nodiscard]] std::vector<HTTPCookie> ParseCookieValue(UStringRef<UTF8> value);
