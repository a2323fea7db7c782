#pragma once
// URegex: the system's regular expression, compiled and matched by the
// Boost.Regex engine over byte text.
//
// The engine works on bytes, so every pattern, subject and replacement format
// is first converted from UTF-8 into the deployment (QDT) character set, the
// one the deployment's content is written in (encoding/TextEncodings.h, as
// it stood at the first use in the process), and results come back as UTF-8.
//
//   URegex allowed(MakeRef("^https?://downloads\\.example\\.com/"), 0x10000);   // Perl matching rules
//   if (allowed.Search(url)) ...
//
// - A pattern with a character the deployment set cannot represent is refused
//   (CharacterSetResult): standing in "?" for it would turn it into a
//   quantifier and silently widen the pattern.
// - In a subject such a character becomes "?". A subject holding a zero byte
//   never matches: the engine would only see the text before it.
// - Matching that would take too long (a pattern that backtracks without
//   bound on the subject) is stopped by the engine and reported as
//   URegexTooComplex; compiling a pattern too deeply nested throws the
//   engine's boost::regex_error, like any bad pattern.
//
// One object is used by one thread at a time: Search and Matches replace the
// subject and the results that Position and Submatch read. Copies share the
// compiled expression.
#include <boost/regex.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"

// Position or Submatch before any Search or Matches.
VLT_DECLARE_EXCEPTION(URegexNotInitializedError, DebuggableException);

// The engine gave up evaluating the expression on a subject.
class URegexTooComplex : public ExceptionPL {
 public:
  explicit URegexTooComplex(const std::string& engineMessage);
};

class URegex {
 public:
  // Compiles the pattern with the engine's default (Perl) syntax, or the
  // given syntax flags. boost::regex_error for a bad pattern,
  // CharacterSetResult when it does not convert.
  URegex(UStringRef<UTF8> pattern, std::int32_t matchFlags);
  URegex(UStringRef<UTF8> pattern, std::int32_t matchFlags, std::int32_t syntaxFlags);

  // The pattern matches somewhere in the subject (whose start is the base of
  // anchors and word boundaries).
  bool Search(UStringRef<UTF8> subject);
  // The pattern matches the whole subject.
  bool Matches(UStringRef<UTF8> subject);
  // The subject with every non-overlapping match replaced by the format,
  // expanded by the engine's Perl-like rules ("$1", "$&"). Leaves the
  // subject and results of the last Search alone.
  CopiedUString<UTF8> Replace(UStringRef<UTF8> subject, UStringRef<UTF8> format) const;

  // Sub-match 0 is the whole match, 1 and up the groups in the order of their
  // opening parentheses. The byte offset of the sub-match in the converted
  // subject, or -1 when it did not take part (or the last search found
  // nothing).
  std::int64_t Position(std::uint64_t n) const;
  // The sub-match's text (-1: the text before the match, -2: after it);
  // empty when it did not take part.
  CopiedUString<UTF8> Submatch(std::int32_t n) const;

  // The text in the deployment character set, unrepresentable characters as
  // "?", cut at the first zero byte. CharacterSetResult for malformed UTF-8.
  static std::string ToRegexText(UStringRef<UTF8> text);

 private:
  using Results = boost::match_results<std::string::const_iterator>;
  // Converts and keeps the subject, then runs the engine over it.
  template <class RunEngine>
  bool Run(UStringRef<UTF8> subject, RunEngine&& run);

  std::shared_ptr<const boost::regex> expression_;
  // The converted subject of the last Search or Matches; the results point
  // into it, and copies of this object share it unchanged.
  std::shared_ptr<const std::string> subject_;
  Results results_;
  bool searched_ = false;
  bool found_ = false;
  std::int32_t matchFlags_;
};
