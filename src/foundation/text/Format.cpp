/*
 * Splits message templates into literal runs and brace placeholders, binds arguments to the
 * placeholders by position, and joins the pieces into one text. PairFormatArguments and
 * ExpandFormatTokens both walk the template with FormatToken: the first checks the names and fills
 * a sorted pair array, the second searches that array through BoundFormat::Lookup, so binding has
 * to come first. Override tables use the same pair order and binary search. They are reached
 * through a linked list of scopes that starts in a FormatOverrideContext, either the installed one
 * or a default.
 */
#include "foundation/text/Format.h"

#include <algorithm>
#include <cstring>

#include "foundation/text/AsciiText.h"
#include "foundation/streams/ConstData.h"
#include "foundation/numbers/Numerals.h"

namespace {

// Byte-wise order of unsigned bytes in which a proper prefix sorts first.
int Compare(UStringRef<UTF8> a, UStringRef<UTF8> b) {
  const std::uint64_t la = a.Length(), lb = b.Length();
  const std::uint64_t n = la < lb ? la : lb;
  // An empty text may have null pointers, which memcmp must not be given even for zero bytes.
  if (n != 0) {
    const int c = std::memcmp(a.Begin(), b.Begin(), n);
    if (c != 0) return c;
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

// The value breaks ties, so pairs with equal names end up in a fixed order although std::sort is
// not stable.
bool PairLess(const FormatPair& x, const FormatPair& y) {
  const int c = Compare(x.name, y.name);
  return c != 0 ? c < 0 : Compare(x.value, y.value) < 0;
}

// Binary search for the first pair whose name is not less than `name`,
// followed by an exact comparison; null when the name is not there.
const FormatPair* FindName(const FormatPair* begin, const FormatPair* end, UStringRef<UTF8> name) {
  // lower_bound compares names only, so among equal names it stops at the first pair, the one with
  // the smallest value.
  const FormatPair* p =
      std::lower_bound(begin, end, name, [](const FormatPair& e, UStringRef<UTF8> n) { return Compare(e.name, n) < 0; });
  return (p != end && Compare(p->name, name) == 0) ? p : nullptr;
}

// The built-in variables, sorted by name.
const FormatPair* BuiltIns(const FormatPair** end) {
  // A new entry has to go in at its byte-wise place, or FindName can miss it; "_cr" stands before
  // "_crlf" because a prefix sorts first.
  static const FormatPair table[] = {
      {MakeRef("_cbrace"), MakeRef("}")},  {MakeRef("_cr"), MakeRef("\r")},
      {MakeRef("_crlf"), MakeRef("\r\n")}, {MakeRef("_lf"), MakeRef("\n")},
      {MakeRef("_obrace"), MakeRef("{")},  {MakeRef("_tab"), MakeRef("\t")},
  };
  *end = table + sizeof(table) / sizeof(table[0]);
  return table;
}

const FormatPair* FindBuiltIn(UStringRef<UTF8> name) {
  const FormatPair* end;
  const FormatPair* begin = BuiltIns(&end);
  return FindName(begin, end, name);
}

// The first character of an ordinary name is deliberately not tested.
void CheckName(UStringRef<UTF8> name) {
  if (name.IsEmpty()) throw ImproperFormatVariableName();
  // The underscore decides before the character check, so an unknown name such as "_a-b" is
  // reported as undefined, not as improper.
  if (name.First() == '_') {
    if (FindBuiltIn(name) == nullptr) throw UndefinedFormatVariable();
    return;
  }
  for (std::uint64_t i = 1; i < name.Length(); ++i) {
    if (!Ascii::IdentifierSet.Contains(name[i])) throw ImproperFormatVariableName();
  }
}

}  // namespace

void FormatToken::Advance() {
  // Steps past the token read last. For "a{b}c" successive calls give the text "a", the
  // placeholder "b", the text "c", and then the end.
  position = next;
  isPlaceholder = false;
  if (position == templateEnd) {
    textBegin = textEnd = nullptr;
    return;
  }
  const std::uint8_t* open =
      static_cast<const std::uint8_t*>(std::memchr(position, '{', static_cast<std::size_t>(templateEnd - position)));
  // Literal text comes first, up to the next '{' or, when there is none, to the template's end.
  // The brace itself is left for the following call.
  if (open != position) {
    textBegin = position;
    textEnd = next = (open != nullptr ? open : templateEnd);
    return;
  }
  // The first '}' closes the placeholder, so names cannot nest. "{}" gives an empty name here,
  // which CheckName rejects during binding.
  const std::uint8_t* close =
      static_cast<const std::uint8_t*>(std::memchr(open + 1, '}', static_cast<std::size_t>(templateEnd - open - 1)));
  if (close == nullptr) throw BadFormatStringError();
  isPlaceholder = true;
  textBegin = open + 1;
  textEnd = close;
  next = close + 1;
}

UStringRef<UTF8> BoundFormat::Lookup(UStringRef<UTF8> name) const {
  if (name.IsEmpty()) throw ImproperFormatVariableName();
  // Names with a leading underscore are looked up among the built-ins alone, so a bound pair
  // cannot replace one.
  const FormatPair* found = name.First() == '_' ? FindBuiltIn(name) : FindName(pairsBegin, pairsEnd, name);
  if (found == nullptr) throw UndefinedFormatVariable();
  return found->value;
}

void PairFormatArguments(UStringRef<UTF8> formatTemplate, const UStringRef<UTF8>* argumentsBegin,
                         const UStringRef<UTF8>* argumentsEnd, FormatPair* pairsBegin, FormatPair* pairsEnd) {
  const UStringRef<UTF8>* argument = argumentsBegin;
  FormatPair* pair = pairsBegin;
  FormatToken token(formatTemplate);
  // Advance has to run before the first AtEnd test, since a fresh cursor has no token yet. The
  // walk covers the whole template, so a bad name or brace near its end is still found while
  // binding.
  for (token.Advance(); !token.AtEnd(); token.Advance()) {
    if (!token.isPlaceholder) continue;
    const UStringRef<UTF8> name = token.Text();
    CheckName(name);
    if (name.First() == '_') continue;  // built-ins take no argument
    if (argument == argumentsEnd || pair == pairsEnd) throw TooManyFormatArguments();
    *pair++ = FormatPair{name, *argument++};
  }
  if (argument != argumentsEnd || pair != pairsEnd) throw TooFewFormatArguments();
  // Look-up needs name order: "{b}{a}" with "1", "2" is stored as (a, "2"), (b, "1"). A repeated
  // name takes one argument per occurrence, but look-up then gives the smallest value for all of
  // them.
  std::sort(pairsBegin, pairsEnd, PairLess);
}

CopiedUString<UTF8> ExpandFormatTokens(const BoundFormat& bound) {
  CopiedUString<UTF8> out;
  FormatToken token(bound.formatTemplate);
  for (token.Advance(); !token.AtEnd(); token.Advance()) {
    out.AppendText(token.isPlaceholder ? bound.Lookup(token.Text()) : token.Text());
  }
  return out;
}

CopiedUString<UTF8> DecimalText(std::uint64_t value) {
  // The largest value, 18446744073709551615, has 20 digits.
  const ConstData<20> digits = UnsignedNumeral64(value);
  return CopiedUString<UTF8>(digits.Text());
}

CopiedUString<UTF8> DecimalText(std::int64_t value) {
  // The longest text is "-9223372036854775808", 20 characters with its sign.
  const ConstData<21> digits = SignedNumeral64(value);
  return CopiedUString<UTF8>(digits.Text());
}

// ---------------------------------------------------------------------------

FormatOverrideTable::FormatOverrideTable(UStringRef<UTF8> lines) {
  const std::uint8_t* p = lines.Begin();
  const std::uint8_t* end = p + lines.Length();
  while (p < end) {
    const std::uint8_t* lineEnd = p;
    while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
    const std::uint8_t* firstTab = p;
    while (firstTab < lineEnd && *firstTab != '\t') ++firstTab;
    if (firstTab < lineEnd && firstTab != p) {
      // The scan backwards needs no lower bound because firstTab has shown that the line holds a
      // tab. "k<TAB>note<TAB>v" gives key "k" and value "v".
      const std::uint8_t* lastTab = lineEnd - 1;
      while (*lastTab != '\t') --lastTab;
      entries_.push_back(FormatPair{UStringRef<UTF8>(p, firstTab), UStringRef<UTF8>(lastTab + 1, lineEnd)});
    }
    // Steps over one line-end byte. After CR LF the next pass starts at the LF and sees an empty
    // line, which is skipped.
    p = lineEnd + 1;
  }
  std::sort(entries_.begin(), entries_.end(), PairLess);
}

const FormatPair* FormatOverrideTable::Find(UStringRef<UTF8> key) const {
  const FormatPair* begin = entries_.data();
  return FindName(begin, begin + entries_.size(), key);
}

bool FormatOverrideTable::HasKey(UStringRef<UTF8> key) const { return Find(key) != nullptr; }

UStringRef<UTF8> FormatOverrideTable::Lookup(UStringRef<UTF8> key) const {
  const FormatPair* found = Find(key);
  if (found == nullptr) throw FormatOverrideNotFound();
  return found->value;
}

bool FormatOverrideContext::HasOverride(UStringRef<UTF8> key) const {
  for (const FormatOverrideScope* s = newest_; s != nullptr; s = s->older_) {
    if (s->table_.HasKey(key)) return true;
  }
  return false;
}

UStringRef<UTF8> FormatOverrideContext::Lookup(UStringRef<UTF8> key, UStringRef<UTF8> fallback) const {
  for (const FormatOverrideScope* s = newest_; s != nullptr; s = s->older_) {
    // HasKey is asked first because the table's own Lookup throws for a missing key, and here the
    // search has to go on to the older scope.
    if (s->table_.HasKey(key)) return s->table_.Lookup(key);
  }
  return fallback;
}

void FormatOverrideContext::AddScope(FormatOverrideScope& scope) {
  // The link is stored inside the scope, so a scope can be in only one list at a time and must
  // stay alive while listed.
  scope.older_ = newest_;
  newest_ = &scope;
}

void FormatOverrideContext::RemoveScope(FormatOverrideScope& scope) {
  // Walks the links rather than the scopes, so the newest scope and an inner one are unhooked
  // alike and scopes may end in any order. A scope that is not listed changes nothing.
  for (FormatOverrideScope** link = &newest_; *link != nullptr; link = &(*link)->older_) {
    if (*link == &scope) {
      *link = scope.older_;
      scope.older_ = nullptr;
      return;
    }
  }
}

std::unique_ptr<FormatOverrideContext> FormatOverrideContext::NewContext() const {
  return std::make_unique<FormatOverrideContext>();
}

namespace {
std::unique_ptr<FormatOverrideContext>& InstalledContext() {
  static std::unique_ptr<FormatOverrideContext> installed;
  return installed;
}
}  // namespace

FormatOverrideContext& FormatOverrideContext::Instance() {
  // Chosen anew at each call, so installing a null context brings the default one back, with the
  // scopes it still holds.
  if (FormatOverrideContext* installed = InstalledContext().get()) return *installed;
  static FormatOverrideContext defaultContext;
  return defaultContext;
}

void FormatOverrideContext::Install(std::unique_ptr<FormatOverrideContext> context) {
  // Destroys the previous context at once, so scopes that refer to it have to be gone by then.
  InstalledContext() = std::move(context);
}

FormatOverrideContext* FormatOverrideContext::Installed() { return InstalledContext().get(); }

FormatOverrideScope::FormatOverrideScope(const FormatOverrideTable& table, FormatOverrideContext& context)
    : table_(table), context_(context) {
  // The destructor uses this same stored context, even if another one has become current in the
  // meantime.
  context_.AddScope(*this);
}

FormatOverrideScope::~FormatOverrideScope() { context_.RemoveScope(*this); }

FormatOverride FormatWithOverrides(UStringRef<UTF8> key, UStringRef<UTF8> fallback) {
  // The text refers to the override table's bytes or to those of the fallback, so it is valid only
  // as long as they are.
  return FormatOverride{key, FormatOverrideContext::Instance().Lookup(key, fallback)};
}
