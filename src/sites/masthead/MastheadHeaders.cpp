/*
 * Fills one MastheadHeaders record from streamed header lines and answers questions about it
 * afterwards. For each line, Header finds the name in a sorted table and hands back a shared
 * receiver aimed at the matching field, which the value's bytes then pass through. SetTarget has
 * to come first, then Begin, which resets the record, then the Header calls. Hash lists and
 * omit-site entries are finished late: the raw text or the last value waits in the record until a
 * getter asks for it, so those getters modify the record.
 */
#include "sites/masthead/MastheadHeaders.h"

#include <algorithm>
#include <array>
#include <limits>

#include "crypto/setup/FIPSModeChoice.h"
#include "foundation/parsing/IntervalLanguage.h"

namespace {

// Blanks, as the header layer leaves them around values.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimWhite(std::string_view s) {
  while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
  return s;
}

// Splits a ';'-separated list once and replaces `list` by it (defaults when it
// comes out empty). The header text is emptied, so the next call keeps the
// list as it is.
void DeriveHashList(std::string& header, std::vector<std::string>& list,
                    std::initializer_list<const char*> defaults) {
  if (!header.empty()) {
    std::vector<std::string> items;
    std::string_view rest = TrimWhite(header);
    while (!rest.empty()) {
      // With "sha256 ; sha1;" the first pass stores "sha256" and leaves "sha1;", the second stores
      // "sha1" and leaves nothing, so a final ';' adds no entry. A ';' with nothing before it does
      // add an empty name: ";sha1" gives "" and "sha1".
      const std::size_t semicolon = rest.find(';');
      std::string_view item = rest.substr(0, semicolon);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      items.emplace_back(item);
      if (semicolon == std::string_view::npos) break;
      rest = TrimWhite(rest.substr(semicolon + 1));
    }
    // The items are copies, so the header text they were cut from can be emptied without harming
    // the list.
    list = std::move(items);
    header.clear();
  }
  if (list.empty()) {
    for (const char* name : defaults) list.emplace_back(name);
  }
}

bool Lacks(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) == list.end();
}

}  // namespace

// Assigning a fresh record clears whatever field is added later as well. The supported version is
// carried across because SetTarget stores it before Begin calls this. The frequency becomes
// 86,400,000,000 microseconds, a product too large for 32 bits, hence the 64-bit factor.
void MastheadHeaders::Reset() {
  const std::uint32_t version = SupportedMastheadVersion;
  *this = MastheadHeaders();
  SupportedMastheadVersion = version;
  UpdateFrequency = std::int64_t{86400} * 1000000;
}

// The reference is to the record's own list: Reset, or a new header value followed by another
// call, changes what the caller sees.
const std::vector<std::string>& MastheadHeaders::GetDownloadHashAlgorithms() {
  DeriveHashList(DownloadHashAlgorithms, DownloadHashList, {"sha512", "sha256", "sha1"});
  return DownloadHashList;
}

const std::vector<std::string>& MastheadHeaders::GetSignatureHashAlgorithms() {
  DeriveHashList(SignatureHashAlgorithms, SignatureHashList, {"sha384", "sha256"});
  return SignatureHashList;
}

// These tests go through the getters, so defaults count. Without any hash header, downloads do not
// exclude SHA-1, while signatures do exclude it, as their default list names only sha384 and
// sha256.
bool MastheadHeaders::DownloadHashesExcludeSHA1() { return Lacks(GetDownloadHashAlgorithms(), "sha1"); }
bool MastheadHeaders::SignatureHashesExcludeSHA1() { return Lacks(GetSignatureHashAlgorithms(), "sha1"); }
bool MastheadHeaders::SignatureHashesExcludeSHA256() { return Lacks(GetSignatureHashAlgorithms(), "sha256"); }

std::uint32_t MastheadHeaders::CountOmitSites() {
  // Clearing the pending value after the move keeps repeated calls from adding it twice. An empty
  // pending value means none is waiting.
  if (!PendingOmitSite.Empty()) {
    ActionLockOmitSites.emplace_back(PendingOmitSite.View());
    PendingOmitSite.Clear();
  }
  return static_cast<std::uint32_t>(ActionLockOmitSites.size());
}

MastheadFIPSHeaders GetMastheadFIPSHeaders(const MastheadHeaders& headers) {
  MastheadFIPSHeaders fips;
  fips.fips = headers.RequireFIPSCryptography;
  fips.approved = headers.RequireFIPS1403ApprovedCryptography;
  fips.strict = headers.RequireFIPS1403StrictCryptography;
  return fips;
}

int GetMastheadFIPSLevel(const MastheadHeaders& headers) { return MastheadFIPSLevel(GetMastheadFIPSHeaders(headers)); }

// ---- period names ----

namespace {

struct PeriodName {
  std::string_view name;
  std::int64_t seconds;
};

// Sorted in byte order for the binary search.
constexpr std::array<PeriodName, 11> PeriodNames{{
    {"day", 86400},
    {"eight hours", 28800},
    {"fifteen minutes", 900},
    {"half day", 43200},
    {"half hour", 1800},
    {"hour", 3600},
    {"month", 2592000},
    {"two days", 172800},
    {"two months", 5184000},
    {"two weeks", 1209600},
    {"week", 604800},
}};

std::int64_t LookUpPeriod(std::string_view lowerCaseName) {
  // The search yields the first entry not below the name, which may be a different one, so
  // equality is tested before its seconds are used. "hour" gives 3600 and thus 3,600,000,000
  // microseconds; an unknown name falls back to 86400 seconds.
  const auto* it = std::lower_bound(PeriodNames.begin(), PeriodNames.end(), lowerCaseName,
                                    [](const PeriodName& entry, std::string_view n) { return entry.name < n; });
  const std::int64_t seconds = (it != PeriodNames.end() && it->name == lowerCaseName) ? it->seconds : 86400;
  return seconds * 1000000;
}

}  // namespace

void MastheadPeriodMaker::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  // The longest table name, "fifteen minutes", has 15 bytes. A text that fills all 16 therefore
  // matches nothing, and cutting off the rest cannot turn an over-long text into a known name.
  for (; begin < end && length_ < sizeof(name_); ++begin) {
    std::uint8_t c = *begin;
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
    name_[length_++] = c;
  }
}

void MastheadPeriodMaker::End() {
  if (target_ != nullptr) {
    *target_ = LookUpPeriod(std::string_view(reinterpret_cast<const char*>(name_), length_));
  }
}

std::int64_t PeriodNameToInterval(std::string_view name) {
  std::int64_t value = 0;
  MastheadPeriodMaker maker;
  maker.SetTarget(&value);
  maker.ReceiveAll(name);
  return value;
}

// ---- intervals ----

void MastheadTimeIntervalMaker::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  text_.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

void MastheadTimeIntervalMaker::End() {
  // Parsing comes before the target test, so a refused text throws even without a target, and the
  // target then keeps its earlier value.
  const std::int64_t value = ParseInterval(MakeRef(text_));
  if (target_ != nullptr) *target_ = value;
}

// ---- version comparison ----

void VersionComparisonMaker::Begin() {
  // One maker serves every version header, so digits and failure of the previous value must go;
  // the expected version and the result pointer stay.
  value_ = 0;
  seenDigit_ = false;
  failed_ = false;
}

void VersionComparisonMaker::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  for (; begin < end && !failed_; ++begin) {
    const std::uint8_t c = *begin;
    if (c == ' ' || c == '\t') continue;
    if (c < '0' || c > '9') {
      failed_ = true;
      break;
    }
    value_ = value_ * 10 + (c - '0');
    seenDigit_ = true;
    // Testing after each digit keeps the 64-bit sum from overflowing, since it never grows past
    // ten times the 32-bit limit plus nine. "4294967296" fails here. Blanks are skipped wherever
    // they stand, so "1 2" reads as 12.
    if (value_ > std::numeric_limits<std::uint32_t>::max()) failed_ = true;
  }
}

void VersionComparisonMaker::End() {
  // Without the digit test an empty value would count as version 0 and look older. When version
  // headers repeat, a match wins over any other result, and otherwise the first one stays: with 2
  // supported, "3" then "2" ends at 2, "1" then "3" at 1.
  if (result_ == nullptr || failed_ || !seenDigit_) return;
  if (value_ == expected_) {
    *result_ = 2;
  } else if (*result_ == 0) {
    *result_ = value_ < expected_ ? 1 : 3;
  }
}

// ---- the header-set maker ----

namespace {

// Copies a value into a fixed text, dropping what does not fit.
struct FixedTextFiller : DataReceiver {
  std::uint8_t* bytes = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t* length = nullptr;

  // A repeated header starts again at zero and so replaces the earlier value. Old bytes beyond the
  // new length remain, but View stops at the length.
  void Begin() override { *length = 0; }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    // A value may arrive in several ranges, so room is worked out anew for each. With capacity 8,
    // ranges of 5 and 6 bytes copy 5 and then 3. The length never exceeds the capacity, so the
    // subtraction cannot wrap.
    const auto room = capacity - *length;
    const auto n = std::min<std::uint64_t>(room, static_cast<std::uint64_t>(end - begin));
    if (n != 0) std::memcpy(bytes + *length, begin, n);
    *length += static_cast<std::uint32_t>(n);
  }
};

template <std::uint32_t N>
void PointAt(FixedTextFiller& filler, FixedText<N>& text) {
  // The filler keeps raw pointers into the record, so the record must stay in place until the
  // value has ended.
  filler.bytes = text.bytes;
  filler.capacity = N;
  filler.length = &text.length;
}

// Bytes to two receivers: the observer first.
struct Tee : DataReceiver {
  DataReceiver* first = nullptr;
  DataReceiver* second = nullptr;
  void Begin() override {
    first->Begin();
    second->Begin();
  }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    first->ReceiveRange(begin, end);
    second->ReceiveRange(begin, end);
  }
  void End() override {
    first->End();
    second->End();
  }
};

enum class Field : std::uint8_t {
  Date, From, Organization, Subject, Assertion, SiteBBS, Codicil, DownloadHashAlgorithms, GatherURL, SiteLocation,
  MastheadVersion, SiteName, RegistrationURL, ReportURL, SerialNumber, SignatureHashAlgorithms, UniqueSiteID,
  UpdateFrequency, OrganizationCommonName, RelevantWhen, SiteLocationAbsoluteDirectory, ActionLockController,
  ActionLockInitial, ActionLockOmitSite, ArchiveAllowUTF8, ClientCertificateMaxValidity,
  ClientCertificateRefreshBefore, FallbackServer, MinimumSupportedClientLevel, MinimumSupportedRelayLevel,
  MirrorDownloadURL, MirrorGatherURL, QDTCharset, ReportCharset, RequireFIPS1403Approved, RequireFIPS1403Strict,
  RequireFIPS, RequireTLS13, TLSCiphers, UseCustomCA, WebPage,
};

// A new header needs a Field value, a row at its sorted place, a larger array size and a case in
// Header. A row out of order can make the search miss names, and a size above the number of rows
// leaves empty names at the end, which breaks the order too.
struct HeaderEntry {
  std::string_view name;
  Field field;
};

// Sorted in byte order for the binary search; names arrive lower-cased.
constexpr std::array<HeaderEntry, 41> HeaderTable{{
    {"date", Field::Date},
    {"from", Field::From},
    {"organization", Field::Organization},
    {"subject", Field::Subject},
    {"x-corvin-site-assertion", Field::Assertion},
    {"x-corvin-site-bbs", Field::SiteBBS},
    {"x-corvin-site-codicil", Field::Codicil},
    {"x-corvin-site-download-hash-algorithms", Field::DownloadHashAlgorithms},
    {"x-corvin-site-gather-url", Field::GatherURL},
    {"x-corvin-site-location", Field::SiteLocation},
    {"x-corvin-site-masthead-version", Field::MastheadVersion},
    {"x-corvin-site-name", Field::SiteName},
    {"x-corvin-site-registration-url", Field::RegistrationURL},
    {"x-corvin-site-report-url", Field::ReportURL},
    {"x-corvin-site-serial-number", Field::SerialNumber},
    {"x-corvin-site-signature-hash-algorithms", Field::SignatureHashAlgorithms},
    {"x-corvin-site-unique-site-id", Field::UniqueSiteID},
    {"x-corvin-site-update-frequency", Field::UpdateFrequency},
    {"x-organization-common-name", Field::OrganizationCommonName},
    {"x-relevant-when", Field::RelevantWhen},
    {"x-site-location-absolute-directory", Field::SiteLocationAbsoluteDirectory},
    {"x-vlt-action-lock-controller", Field::ActionLockController},
    {"x-vlt-action-lock-initial", Field::ActionLockInitial},
    {"x-vlt-action-lock-omit-site", Field::ActionLockOmitSite},
    {"x-vlt-archive-allow-utf-8", Field::ArchiveAllowUTF8},
    {"x-vlt-client-certificate-max-validity", Field::ClientCertificateMaxValidity},
    {"x-vlt-client-certificate-refresh-before", Field::ClientCertificateRefreshBefore},
    {"x-vlt-fallback-server", Field::FallbackServer},
    {"x-vlt-minimum-supported-client-level", Field::MinimumSupportedClientLevel},
    {"x-vlt-minimum-supported-relay-level", Field::MinimumSupportedRelayLevel},
    {"x-vlt-mirror-download-url", Field::MirrorDownloadURL},
    {"x-vlt-mirror-gather-url", Field::MirrorGatherURL},
    {"x-vlt-qdt-charset", Field::QDTCharset},
    {"x-vlt-report-charset", Field::ReportCharset},
    {"x-vlt-require-fips-140-3-approved-cryptography", Field::RequireFIPS1403Approved},
    {"x-vlt-require-fips-140-3-strict-cryptography", Field::RequireFIPS1403Strict},
    {"x-vlt-require-fips-cryptography", Field::RequireFIPS},
    {"x-vlt-require-tls13", Field::RequireTLS13},
    {"x-vlt-tls-ciphers", Field::TLSCiphers},
    {"x-vlt-use-custom-ca", Field::UseCustomCA},
    {"x-web-page", Field::WebPage},
}};

}  // namespace

// There is one receiver per kind of value, aimed anew by each Header call that uses it. Two
// fixed-text headers share the same filler, so the first value must be finished before the second
// name is looked up.
struct MastheadHeaderSetMaker::Receivers {
  VersionComparisonMaker version;
  IntegerMaker integer;
  MastheadPeriodMaker period;
  MastheadTimeIntervalMaker interval;
  FixedTextFiller fixed;
  StringReceiver text;
  Tee tee;
};

// Only the observer's address is kept, so it must outlive the maker.
MastheadHeaderSetMaker::MastheadHeaderSetMaker(GuardReceiverBase& observer)
    : observer_(&observer), receivers_(new Receivers) {}

// Defined here because Receivers is a complete type only in this file, and delete needs the
// complete type to run its destructor.
MastheadHeaderSetMaker::~MastheadHeaderSetMaker() { delete receivers_; }

MastheadHeaderSetMaker& MastheadHeaderSetMaker::SetTarget(MastheadHeaders& target, std::uint32_t supportedVersion) {
  target_ = &target;
  target.SupportedMastheadVersion = supportedVersion;
  return *this;
}

// The observer hears of the new set while the record still holds the previous values. As Begin
// comes at every message level, values read at an outer level are wiped, and the record ends with
// those that follow the last Begin.
void MastheadHeaderSetMaker::Begin() {
  observer_->HeaderSetBegun();
  target_->Reset();
}

DataReceiver& MastheadHeaderSetMaker::Header(UStringRef<UTF8> lowerCaseName) {
  const std::string_view name = AsStringView(lowerCaseName);
  const auto* it = std::lower_bound(HeaderTable.begin(), HeaderTable.end(), name,
                                    [](const HeaderEntry& entry, std::string_view n) { return entry.name < n; });
  // The search stops at the first name not below the wanted one: "x-web" lands on "x-web-page",
  // and only this comparison rejects it.
  if (it == HeaderTable.end() || it->name != name) return IgnoreDataReceiver::Instance();

  Receivers& r = *receivers_;
  MastheadHeaders& h = *target_;
  // Generic because the FixedText fields differ in capacity and so in type.
  const auto fixed = [&r](auto& text) -> DataReceiver& {
    PointAt(r.fixed, text);
    return r.fixed;
  };
  const auto integer = [&r](std::uint32_t& field) -> DataReceiver& {
    r.integer.SetTarget(&field);
    return r.integer;
  };
  const auto text = [&r](std::string& field) -> DataReceiver& {
    r.text.SetTarget(&field);
    return r.text;
  };
  switch (it->field) {
    case Field::Date: return fixed(h.Date);
    case Field::From: return fixed(h.From);
    case Field::Organization: return fixed(h.Organization);
    case Field::Subject: return fixed(h.Subject);
    case Field::Assertion: return fixed(h.Assertion);
    case Field::SiteBBS: return fixed(h.SiteBBS);
    case Field::Codicil: return fixed(h.Codicil);
    case Field::DownloadHashAlgorithms: return text(h.DownloadHashAlgorithms);
    case Field::GatherURL: return fixed(h.GatherURL);
    case Field::SiteLocation: return fixed(h.SiteLocation);
    case Field::MastheadVersion:
      // The expected version is read from the record, which is why Reset must preserve it. The
      // result field is not cleared here, so that repeated version headers can be weighed against
      // each other.
      r.version.SetTarget(h.SupportedMastheadVersion, &h.MastheadVersionComparison);
      return r.version;
    case Field::SiteName: return fixed(h.SiteName);
    case Field::RegistrationURL: return fixed(h.RegistrationURL);
    case Field::ReportURL: return fixed(h.ReportURL);
    case Field::SerialNumber: return integer(h.SerialNumber);
    case Field::SignatureHashAlgorithms: return text(h.SignatureHashAlgorithms);
    case Field::UniqueSiteID: return integer(h.UniqueSiteID);
    case Field::UpdateFrequency:
      r.period.SetTarget(&h.UpdateFrequency);
      return r.period;
    case Field::OrganizationCommonName: return fixed(h.OrganizationCommonName);
    case Field::RelevantWhen:
      // The tee lets the observer see each part of the value before it is stored, and the record
      // still gets the full text.
      r.text.SetTarget(&h.RelevantWhen);
      r.tee.first = observer_;
      r.tee.second = &r.text;
      return r.tee;
    case Field::SiteLocationAbsoluteDirectory: return fixed(h.SiteLocationAbsoluteDirectory);
    case Field::ActionLockController: return fixed(h.ActionLockController);
    case Field::ActionLockInitial: return fixed(h.ActionLockInitial);
    // The filler's Begin sets the pending length to zero, so an earlier value has to be moved out
    // first or it would be lost. Headers "a" and "b" leave "a" in the list and "b" pending;
    // CountOmitSites then moves "b" and returns 2.
    case Field::ActionLockOmitSite:
      // Every non-empty value enters the list; the latest stays pending.
      if (!h.PendingOmitSite.Empty()) {
        h.ActionLockOmitSites.emplace_back(h.PendingOmitSite.View());
        h.PendingOmitSite.Clear();
      }
      return fixed(h.PendingOmitSite);
    case Field::ArchiveAllowUTF8: return integer(h.ArchiveAllowUTF8);
    case Field::ClientCertificateMaxValidity:
      r.interval.SetTarget(&h.ClientCertificateMaxValidity);
      return r.interval;
    case Field::ClientCertificateRefreshBefore:
      r.interval.SetTarget(&h.ClientCertificateRefreshBefore);
      return r.interval;
    case Field::FallbackServer: return fixed(h.FallbackServer);
    case Field::MinimumSupportedClientLevel: return fixed(h.MinimumSupportedClientLevel);
    case Field::MinimumSupportedRelayLevel: return fixed(h.MinimumSupportedRelayLevel);
    case Field::MirrorDownloadURL: return fixed(h.MirrorDownloadURL);
    case Field::MirrorGatherURL: return fixed(h.MirrorGatherURL);
    case Field::QDTCharset: return fixed(h.QDTCharset);
    case Field::ReportCharset: return fixed(h.ReportCharset);
    case Field::RequireFIPS1403Approved: return integer(h.RequireFIPS1403ApprovedCryptography);
    case Field::RequireFIPS1403Strict: return integer(h.RequireFIPS1403StrictCryptography);
    case Field::RequireFIPS: return integer(h.RequireFIPSCryptography);
    case Field::RequireTLS13: return integer(h.RequireTLS13);
    case Field::TLSCiphers: return text(h.TLSCiphers);
    case Field::UseCustomCA: return integer(h.UseCustomCA);
    case Field::WebPage: return fixed(h.WebPage);
  }
  return IgnoreDataReceiver::Instance();
}
