/*
 * Turns a URL's query, a form body or a multipart body into one map from names to values, and
 * reads typed values back out of it. A body is gathered whole under a size limit before it is
 * parsed. The parsing paths end in Add, which drops empty values, so a stored name has at least
 * one value and the getters may take the first without checking. The single-value getters rest on
 * SingleIfPresent, which tells an absent name (null) from an ambiguous one (an exception), and the
 * references they return borrow from the map.
 */
#include "http/server/CGIParameterMgr.h"

#include "formats/url/URLComponents.h"
#include "formats/url/URLInfo.h"
#include "foundation/text/Format.h"
#include "foundation/numbers/Numerals.h"
#include "http/server/QueryParameters.h"
#include "settings/TypedSettings.h"

namespace {

constexpr const char* NotFoundTemplate = "Parameter \"{param}\" not found.";
constexpr const char* MoreThanOneTemplate =
    "More than one value exists for parameter \"{param}\" when only one was expected.";
constexpr const char* InvalidParametersMessage = "Tried to load invalid parameters into a CGIParameterMgr.";
constexpr const char* BodyTooLargeMessage =
    "The request cannot be fulfilled because the maximum size for the HTTP body has been reached.";

std::string_view View(UStringRef<UTF8> text) { return AsStringView(text); }

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Collects a body as text, refusing it before a piece would take it past the
// limit: a body of exactly the limit passes.
class LimitedTextReceiver : public DataReceiver {
 public:
  LimitedTextReceiver(CopiedUString<UTF8>& text, std::uint64_t limit) : text_(text), limit_(limit) {}
  void Begin() override { text_.Clear(); }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    // An empty or reversed range counts as 0 bytes; a plain subtraction would turn a reversed one
    // into a huge unsigned size.
    const std::uint64_t n = begin < end ? static_cast<std::uint64_t>(end - begin) : 0;
    // Checked before the append, so the text held stays within the limit: with a limit of 10 and 8
    // bytes held, a piece of 3 would make 11 and throws with the 8 unchanged.
    if (text_.Length() + n > limit_) throw HTTPBodyTooLarge();
    if (n) text_.AppendText(UStringRef<UTF8>(begin, end));
  }

 private:
  // Borrowed from the caller, so the text must outlive the receiver.
  CopiedUString<UTF8>& text_;
  std::uint64_t limit_;
};

}  // namespace

// The rendered message is a temporary that lives until the base constructor returns, so taking a
// reference to it here is enough.
URLParameterNotFound::URLParameterNotFound(UStringRef<UTF8> name)
    : NonDumpableExceptionPL(RenderFormatText(MakeRef(NotFoundTemplate), name).Ref()) {}

MoreThanOneURLValue::MoreThanOneURLValue(UStringRef<UTF8> name)
    : NonDumpableExceptionPL(RenderFormatText(MakeRef(MoreThanOneTemplate), name).Ref()) {}

InvalidParameterString::InvalidParameterString() : ExceptionPL(MakeRef(InvalidParametersMessage)) {}

HTTPBodyTooLarge::HTTPBodyTooLarge() : ExceptionPL(MakeRef(BodyTooLargeMessage)) {}

std::uint64_t ReadBodySizeLimitSetting() {
  const std::uint32_t mebibytes = ConfigurationNumber(2, "VLTRelay", "HTTPServer", "BodySizeLimit", 100).Value();
  // Widened before the shift, as 4096 MiB would already overflow 32 bits. The default of 100 gives
  // 104,857,600 bytes.
  return static_cast<std::uint64_t>(mebibytes) << 20;
}

std::uint64_t RequestBodySizeLimit() {
  // The first caller runs the read while callers on other threads wait for it; later calls return
  // the kept number, so a changed setting counts only in a new process.
  static const std::uint64_t limit = ReadBodySizeLimitSetting();
  return limit;
}

// The query is loaded before the base URL is composed, so a query with a bare line break throws
// and no object comes to be.
CGIParameterMgr::CGIParameterMgr(const URLInfo& url) {
  if (url.HasQuery()) LoadParameters(url.Query());
  URLComponents components(url);
  components.ClearQuery();
  baseURL_ = components.Compose();
}

// A set built from a body leaves the base URL empty.
CGIParameterMgr::CGIParameterMgr(DataReader& body, UStringRef<UTF8> contentType) {
  ReadBody(body, contentType, RequestBodySizeLimit());
}

CGIParameterMgr::CGIParameterMgr(DataReader& body, UStringRef<UTF8> contentType, std::uint64_t limitBytes) {
  ReadBody(body, contentType, limitBytes);
}

CopiedUString<UTF8> ReadBodyWithinLimit(DataReader& body, std::uint64_t limitBytes) {
  CopiedUString<UTF8> text;
  LimitedTextReceiver receiver(text, limitBytes);
  CopyData(body, receiver);
  return text;
}

void CGIParameterMgr::ReadBody(DataReader& body, UStringRef<UTF8> contentType, std::uint64_t limitBytes) {
  const CopiedUString<UTF8> text = ReadBodyWithinLimit(body, limitBytes);
  const std::string_view type = View(contentType);
  static constexpr std::string_view BoundaryMarker = "boundary=";
  if (Contains(type, "multipart/form-data") && Contains(type, BoundaryMarker)) {
    // Everything after the first "boundary=", quotes and further attributes
    // included: the relay has always matched body lines against that text.
    const std::size_t at = type.find(BoundaryMarker) + BoundaryMarker.size();
    LoadMultipart(text.Ref(), contentType.Slice(at, contentType.Length()));
    return;
  }
  // LoadParameters adds to what is there already, so the set is emptied here; LoadMultipart does
  // that itself.
  parameters_.clear();
  LoadParameters(text.Ref());
}

void CGIParameterMgr::LoadParameters(UStringRef<UTF8> text) {
  // Just one trailing pair is forgiven: "a=1\r\n" loads as a=1, while "a=1\r\n\r\n" still holds a
  // pair after the cut and throws below.
  if (text.Length() >= 2 && text.EndsWith(MakeRef("\r\n"))) text = text.Slice(0, text.Length() - 2);
  if (text.Contains('\r') || text.Contains('\n')) throw InvalidParameterString();
  const QueryParameterList pairs = ParseQueryParameters(text);
  for (const QueryParameter& pair : pairs) Add(pair.name.Ref(), pair.value.Ref(), UStringRef<UTF8>());
}

// Walks the body byte by byte, gathering text in the buffer until a delimiter gives it a meaning
// in the present state. In the line Content-Disposition: form-data; name="a" the colon drops the
// header's name, the semicolon leads to AttributeName, the equals sign finds "name" and leads to
// NameValue, and the closing quote stores a and returns to HeaderText. The value is then gathered
// line by line in PartBody, and the next boundary line hands the part to Add.
void CGIParameterMgr::LoadMultipart(UStringRef<UTF8> body, UStringRef<UTF8> boundary) {
  enum State { Preamble, HeaderText, HeaderLineStart, AttributeName, NameValue, PartBody, FileNameValue, TypeValue };
  parameters_.clear();
  State state = Preamble;
  std::string buffer;
  std::string name, value, type;
  const std::string_view mark = View(boundary);
  const auto isBoundaryLine = [&] { return mark.empty() || Contains(buffer, mark); };
  const std::uint64_t n = body.Length();
  for (std::uint64_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(body[i]);
    // Lines end at LF alone, so bodies with CR LF and with bare LF parse alike.
    if (c == '\r') continue;
    if (c == '\n') {
      switch (state) {
        case Preamble:
          if (isBoundaryLine()) {
            buffer.clear();
            state = HeaderText;
          }
          break;
        // Whether this was the last header line is not known yet: a second line break ends the
        // block, any other character returns to HeaderText.
        case HeaderText:
          buffer.clear();
          state = HeaderLineStart;
          break;
        case HeaderLineStart:
          // The empty line ends the part's header block.
          buffer.clear();
          state = PartBody;
          break;
        case AttributeName:
        case NameValue:
        case FileNameValue:
          break;
        case PartBody:
          if (isBoundaryLine()) {
            Add(MakeRef(name), MakeRef(value), MakeRef(type));
            name.clear();
            value.clear();
            type.clear();
            buffer.clear();
            state = HeaderText;
          } else if (!buffer.empty()) {
            // A line break goes back in only between gathered lines: x and y give x, LF, y, with
            // none after y.
            if (!value.empty()) value += '\n';
            value += buffer;
            buffer.clear();
          }
          break;
        // Goes straight to PartBody. The empty line that follows the header then meets an empty
        // buffer there and adds nothing to the value.
        case TypeValue: {
          const std::size_t start = buffer.find_first_not_of(" \t\r\n");
          type = start == std::string::npos ? std::string() : buffer.substr(start);
          buffer.clear();
          state = PartBody;
          break;
        }
      }
      continue;
    }
    if (c == ':' && state == HeaderText) {
      if (buffer == "Content-Type") state = TypeValue;
      buffer.clear();
    } else if (c == ';' && state == HeaderText) {
      ++i;  // the blank after the semicolon
      buffer.clear();
      state = AttributeName;
    } else if (c == '=' && state == AttributeName) {
      ++i;  // the opening quote of the value
      // The text of any other attribute is gathered in HeaderText and dropped at the next
      // semicolon or line break.
      state = buffer == "name" ? NameValue : (buffer == "filename" ? FileNameValue : HeaderText);
      buffer.clear();
    } else if (c == '"' && state == NameValue) {
      name = buffer;
      buffer.clear();
      state = HeaderText;
    } else if (c == '"' && state == FileNameValue) {
      // Stored at once as a parameter of its own, so two named files in one body give this name
      // two values.
      Add(MakeRef("wr__filename"), MakeRef(buffer), UStringRef<UTF8>());
      buffer.clear();
      state = HeaderText;
    } else {
      if (state == HeaderLineStart) state = HeaderText;
      buffer += c;
    }
  }
}

void CGIParameterMgr::Add(UStringRef<UTF8> name, UStringRef<UTF8> value, UStringRef<UTF8> contentType) {
  // Keeps the rule that a stored name has a value, on which SingleIfPresent relies when it takes
  // the front.
  if (value.IsEmpty()) return;
  const auto it = parameters_.find(View(name));
  if (it != parameters_.end()) {
    // A repeated name keeps the content type that came with its first value.
    it->second.values.emplace_back(value);
    return;
  }
  Parameter p;
  p.name = CopiedUString<UTF8>(name);
  p.values.emplace_back(value);
  p.contentType = CopiedUString<UTF8>(contentType);
  parameters_.emplace(std::string(View(name)), std::move(p));
}

const CGIParameterMgr::Parameter* CGIParameterMgr::Find(UStringRef<UTF8> name) const {
  const auto it = parameters_.find(View(name));
  return it == parameters_.end() ? nullptr : &it->second;
}

// The pointer leads into the map's entry: removing the name, or adding a value to it, may leave it
// dangling.
const CopiedUString<UTF8>* CGIParameterMgr::SingleIfPresent(UStringRef<UTF8> name) const {
  const Parameter* p = Find(name);
  if (p == nullptr) return nullptr;
  if (p->values.size() > 1) throw MoreThanOneURLValue(p->name.Ref());
  return &p->values.front();
}

bool CGIParameterMgr::HasParameter(UStringRef<UTF8> name) const { return Find(name) != nullptr; }

UStringRef<UTF8> CGIParameterMgr::GetValue(UStringRef<UTF8> name) const {
  const CopiedUString<UTF8>* value = SingleIfPresent(name);
  if (value == nullptr) throw URLParameterNotFound(name);
  return value->Ref();
}

UStringRef<UTF8> CGIParameterMgr::GetValueIfPresent(UStringRef<UTF8> name) const {
  const CopiedUString<UTF8>* value = SingleIfPresent(name);
  return value == nullptr ? UStringRef<UTF8>() : value->Ref();
}

bool CGIParameterMgr::GetFlag(UStringRef<UTF8> name) const {
  const std::string_view v = View(GetValue(name));
  return !(v.empty() || v == "0" || v == "false");
}

bool CGIParameterMgr::GetFlagOr(UStringRef<UTF8> name, bool defaultValue) const {
  // Absence is settled first, because GetFlag throws on it. A name with two values throws here
  // too, whatever the default.
  if (SingleIfPresent(name) == nullptr) return defaultValue;
  return GetFlag(name);
}

// An absent or repeated name throws in GetValue, before any conversion is tried.
std::uint32_t CGIParameterMgr::GetUInt32(UStringRef<UTF8> name) const { return NumeralToUInt32(GetValue(name)); }

std::int64_t CGIParameterMgr::GetInt64(UStringRef<UTF8> name) const { return NumeralToInt64(GetValue(name)); }

// The default stands in for an absent name only; a value that is present goes to the conversion
// whatever its text.
std::int64_t CGIParameterMgr::GetInt64Or(UStringRef<UTF8> name, std::int64_t defaultValue) const {
  const CopiedUString<UTF8>* value = SingleIfPresent(name);
  return value == nullptr ? defaultValue : NumeralToInt64(value->Ref());
}

CopiedUString<UTF8> CGIParameterMgr::TakeValueIfPresent(UStringRef<UTF8> name) {
  const CopiedUString<UTF8>* value = SingleIfPresent(name);
  if (value == nullptr) return CopiedUString<UTF8>();
  // Copied before the erase, which destroys the string that value points to.
  CopiedUString<UTF8> taken(*value);
  parameters_.erase(parameters_.find(View(name)));
  return taken;
}

// With a holding 1 and 2, and b holding 3, the text is a=1&a=2&b=3. The content types of multipart
// parts are not carried over.
CopiedUString<UTF8> CGIParameterMgr::QueryText() const {
  URLQueryBuilder query;
  for (const auto& [key, parameter] : parameters_) {
    const CopiedUString<UTF8> name = query.EncodeText(parameter.name.Ref());
    for (const auto& value : parameter.values) {
      const CopiedUString<UTF8> encoded = query.EncodeText(value.Ref());
      query.AddParameter(name.Ref(), encoded.Ref());
    }
  }
  return CopiedUString<UTF8>(query.Text());
}
