#include "crypto/trust/ContentTypeReceiver.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "foundation/text/AsciiCaseFilters.h"

namespace {

constexpr Ascii::CharacterClass kSlashAndEquals = Ascii::CharacterClass::Of("/=");

struct Entry {
  std::string_view name;
  std::int32_t number;
};

// Each type's subtypes in number order; names joined by '=' in the relay's
// table (aliases) share a number. The numbers are on the wire and in stored
// files: never renumber.
struct TypeTable {
  std::string_view name;
  std::vector<Entry> subtypes;  // sorted by name for the lookup
  std::int32_t count;           // subtype numbers in use; an unknown one gets this
};

std::vector<TypeTable> BuildTables() {
  const std::vector<std::vector<std::vector<std::string_view>>> lists = {
      // text 0
      {{"plain"}, {"richtext"}, {"tab-separated-values"}, {"html"}, {"enriched"}, {"rfc822-headers"}, {"rtf"}},
      // image 1
      {{"jpeg"}, {"gif"}, {"g3fax"}, {"ief"}, {"tiff"}, {"x-pict"}, {"x-bmp"}},
      // audio 2
      {{"basic"}, {"x-aiff"}, {"x-wav"}, {"x-mpeg"}, {"x-midi"}},
      // video 3
      {{"mpeg", "x-mpeg"}, {"quicktime"}, {"x-msvideo"}},
      // application 4
      {{"octet-stream"},
       {"postscript"},
       {"oda"},
       {"atomicmail"},
       {"andrew-inset"},
       {"slate"},
       {"wita"},
       {"dec-dx"},
       {"dca-rft"},
       {"activemessage"},
       {"rtf"},
       {"applefile"},
       {"mac-binhex40", "x-hqx"},
       {"news-message-id"},
       {"news-transmission"},
       {"wordperfect5.1"},
       {"pdf", "x-pdf"},
       {"x-zip", "zip"},
       {"macwriteii"},
       {"msword"},
       {"remote-printing"},
       {"pgp-encrypted"},
       {"pgp-keys"},
       {"pgp-signature"},
       {"pkcs7-signature", "x-pkcs7-signature"},
       {"vnd.ms-excel", "x-excel"},
       {"x-applescript"},
       {"x-gzip"},
       {"x-stuffit"},
       {"x-macbinary"},
       {"x-compress", "x-compressed"},
       {"x-tar"},
       {"x-corvin-windows-findfile"},
       {"x-corvin-windows-shell"},
       {"x-corvin-windows-edit"},
       {"x-corvin-windows-registry"},
       {"x-corvin-windows-script"},
       {"x-veltro-analysis-template"},
       {"x-veltro-zorezazo-action"},
       {"x-veltro-zorezazo-analysis"},
       {"x-veltro-zorezazo-property"},
       {"x-veltro-zorezazo-property-reference"},
       {"x-sh"},
       {"x-python"},
       {"x-corvin-windows-powershell"},
       {"x-corvin-module"},
       {"x-x509-user-cert"},
       {"x-veltro-vxastinstructions"}},
      // multipart 5
      {{"mixed"},
       {"alternative"},
       {"digest"},
       {"parallel"},
       {"appledouble"},
       {"byteranges"},
       {"header-set"},
       {"encrypted"},
       {"form-data"},
       {"related"},
       {"report"},
       {"signed"},
       {"voice-message"},
       {"x-directory2"}},
      // message 6
      {{"rfc822"}, {"partial"}, {"external-body"}, {"news"}, {"http"}, {"delivery-status"}},
  };
  const std::string_view typeNames[] = {"text", "image", "audio", "video", "application", "multipart", "message"};
  std::vector<TypeTable> tables;
  for (std::size_t t = 0; t < lists.size(); ++t) {
    TypeTable table{typeNames[t], {}, static_cast<std::int32_t>(lists[t].size())};
    for (std::size_t n = 0; n < lists[t].size(); ++n) {
      for (std::string_view name : lists[t][n]) table.subtypes.push_back({name, static_cast<std::int32_t>(n)});
    }
    std::sort(table.subtypes.begin(), table.subtypes.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    tables.push_back(std::move(table));
  }
  return tables;
}

const std::vector<TypeTable>& ContentTypeTables() {
  static const std::vector<TypeTable> tables = BuildTables();
  return tables;
}

constexpr std::int32_t kOtherType = 7;

}  // namespace

std::int32_t ContentTypeReceiver::TypeNumberOf(UStringRef<UTF8> name) {
  const std::string_view n = AsStringView(name);
  const auto& tables = ContentTypeTables();
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (tables[t].name == n) return static_cast<std::int32_t>(t);
  }
  return kOtherType;
}

std::int32_t ContentTypeReceiver::SubtypeNumberOf(std::int32_t typeNumber, UStringRef<UTF8> name) {
  const auto& tables = ContentTypeTables();
  if (typeNumber < 0 || static_cast<std::size_t>(typeNumber) >= tables.size()) return 0;
  const TypeTable& table = tables[static_cast<std::size_t>(typeNumber)];
  const std::string_view n = AsStringView(name);
  const auto at = std::lower_bound(table.subtypes.begin(), table.subtypes.end(), n,
                                   [](const Entry& e, std::string_view key) { return e.name < key; });
  if (at != table.subtypes.end() && at->name == n) return at->number;
  return table.count;
}

ContentTypeReceiver::ContentTypeReceiver() : StructuredFieldReceiver(&kSlashAndEquals) {
  algorithms_.SetTarget(micalg_);
}

void ContentTypeReceiver::Restart(std::int32_t defaultCode) {
  code_ = defaultCode;
  type_ = defaultCode / 4096;
  last_ = ' ';
  token_.cursor.current = token_.bytes;
  boundary_.cursor.current = boundary_.bytes;
  typeParameter_.cursor.current = typeParameter_.bytes;
  charset_.cursor.current = charset_.bytes;
  protocol_.cursor.current = protocol_.bytes;
  micalg_.Clear();
}

template <std::uint32_t N>
DataReceiver& ContentTypeReceiver::Fill(Buffer<N>& buffer, DataFilter& filter) {
  // The filler forgets its target at every End, so it is aimed each time.
  filler_.SetTarget(&buffer.cursor);
  filler_.SetFilter(&filter);
  return filler_;
}

DataReceiver& ContentTypeReceiver::Atom() {
  switch (last_) {
    case ' ':
    case '/':
    case ';':
      return Fill(token_, Ascii::CaseLoweringFilter::Instance());
    case '=':
      return ParameterValue(Text(token_));
    default:
      throw InvalidMIMEData();
  }
}

void ContentTypeReceiver::FinishToken() {
  switch (last_) {
    case ' ':
      type_ = TypeNumberOf(Text(token_));
      break;
    case '/':
      code_ = type_ * 4096 + SubtypeNumberOf(type_, Text(token_));
      break;
    case ';':
    case '=':
      break;
    default:
      throw InvalidMIMEData();
  }
}

void ContentTypeReceiver::Delimiter(std::uint8_t byte) {
  FinishToken();
  last_ = byte;
}

void ContentTypeReceiver::End() { FinishToken(); }

DataReceiver& ContentTypeReceiver::ParameterValue(UStringRef<UTF8> name) {
  const std::string_view n = AsStringView(name);
  if (n == "boundary") return Fill(boundary_, plainCopy_);
  if (n == "type") return Fill(typeParameter_, plainCopy_);
  if (n == "charset") return Fill(charset_, Ascii::CaseLoweringFilter::Instance());
  if (n == "micalg") return algorithms_;
  if (n == "protocol") return Fill(protocol_, plainCopy_);
  return IgnoreDataReceiver::Instance();
}

UStringRef<UTF8> ContentTypeReceiver::Charset() const {
  const UStringRef<UTF8> charset = Text(charset_);
  return charset.IsEmpty() ? MakeRef("iso-8859-1") : charset;
}
