#include "encoding/URegex.h"

#include <cstring>
#include <stdexcept>

#include "encoding/ICUConverter.h"
#include "encoding/TextEncodings.h"
#include "foundation/text/Format.h"

namespace {

// The deployment character set as it was at the first use: a later change of
// the deployment set does not reach the regular expressions.
const std::string& RegexCharsetName() {
  static const std::string name(AsStringView(GetQdtEncoding().Name()));
  return name;
}

std::string ToCharset(UStringRef<UTF8> text, InvalidCharacterAction action, const char* context) {
  ICUConverter converter(RegexCharsetName(), action, true);
  CopiedUString<Binary8Bit> bytes;
  CharacterSetResult result = converter.FromUTF8(text, bytes);
  if (result.code > 0) {
    result.context = context;
    throw result;
  }
  std::string out(reinterpret_cast<const char*>(bytes.Begin()), bytes.Length());
  const std::size_t zero = out.find('\0');
  if (zero != std::string::npos) out.resize(zero);
  return out;
}

CopiedUString<UTF8> FromCharset(const char* begin, const char* end) {
  ICUConverter converter(RegexCharsetName(), InvalidCharacterAction::Substitute, false);
  CopiedUString<UTF8> out;
  const auto* b = reinterpret_cast<const std::uint8_t*>(begin);
  CharacterSetResult result = converter.ToUTF8(b, b + (end - begin), out);
  if (result.code > 0) {
    result.context = "URegex result";
    throw result;
  }
  return out;
}

bool HoldsZeroByte(UStringRef<UTF8> text) {
  return !text.IsEmpty() && std::memchr(text.Begin(), 0, text.Length()) != nullptr;
}

boost::regex Compile(UStringRef<UTF8> pattern, std::int32_t syntaxFlags) {
  const std::string converted = ToCharset(pattern, InvalidCharacterAction::Stop, "URegex pattern");
  return boost::regex(converted, static_cast<boost::regex_constants::syntax_option_type>(syntaxFlags));
}

}  // namespace

URegexTooComplex::URegexTooComplex(const std::string& engineMessage)
    : ExceptionPL(RenderFormatText(MakeRef("Regular expression too complex to evaluate: {m}"), MakeRef(engineMessage))
                      .Ref()) {}

URegex::URegex(UStringRef<UTF8> pattern, std::int32_t matchFlags) : URegex(pattern, matchFlags, 0) {}

URegex::URegex(UStringRef<UTF8> pattern, std::int32_t matchFlags, std::int32_t syntaxFlags)
    : expression_(std::make_shared<const boost::regex>(Compile(pattern, syntaxFlags))), matchFlags_(matchFlags) {}

std::string URegex::ToRegexText(UStringRef<UTF8> text) {
  return ToCharset(text, InvalidCharacterAction::Substitute, "URegex text");
}

template <class RunEngine>
bool URegex::Run(UStringRef<UTF8> subject, RunEngine&& run) {
  searched_ = true;
  found_ = false;
  results_ = Results();
  if (HoldsZeroByte(subject)) {
    subject_.reset();
    return false;
  }
  subject_ = std::make_shared<const std::string>(ToRegexText(subject));
  try {
    found_ = run(*subject_, results_, static_cast<boost::match_flag_type>(matchFlags_));
  } catch (const std::runtime_error& e) {
    // The engine's complexity and memory limits.
    results_ = Results();
    throw URegexTooComplex(e.what());
  }
  return found_;
}

bool URegex::Search(UStringRef<UTF8> subject) {
  return Run(subject, [this](const std::string& s, Results& r, boost::match_flag_type f) {
    return boost::regex_search(s.begin(), s.end(), r, *expression_, f);
  });
}

bool URegex::Matches(UStringRef<UTF8> subject) {
  return Run(subject, [this](const std::string& s, Results& r, boost::match_flag_type f) {
    return boost::regex_match(s.begin(), s.end(), r, *expression_, f);
  });
}

CopiedUString<UTF8> URegex::Replace(UStringRef<UTF8> subject, UStringRef<UTF8> format) const {
  const std::string convertedFormat = ToRegexText(format);
  const std::string convertedSubject = ToRegexText(subject);
  std::string replaced;
  try {
    replaced = boost::regex_replace(convertedSubject, *expression_, convertedFormat,
                                    static_cast<boost::match_flag_type>(matchFlags_));
  } catch (const std::runtime_error& e) {
    throw URegexTooComplex(e.what());
  }
  return FromCharset(replaced.data(), replaced.data() + replaced.size());
}

std::int64_t URegex::Position(std::uint64_t n) const {
  if (!searched_) throw URegexNotInitializedError();
  if (!found_ || n > expression_->mark_count()) return -1;
  if (n != 0 && !results_[static_cast<int>(n)].matched) return -1;
  return static_cast<std::int64_t>(results_.position(static_cast<Results::size_type>(n)));
}

CopiedUString<UTF8> URegex::Submatch(std::int32_t n) const {
  if (!searched_) throw URegexNotInitializedError();
  if (!found_ || n < -2 || n > static_cast<std::int64_t>(expression_->mark_count())) return CopiedUString<UTF8>();
  const Results::value_type& sub = n == -1 ? results_.prefix() : n == -2 ? results_.suffix() : results_[n];
  if (!sub.matched) return CopiedUString<UTF8>();
  const char* base = subject_->data();
  return FromCharset(base + (sub.first - subject_->begin()), base + (sub.second - subject_->begin()));
}
