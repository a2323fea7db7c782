#pragma once
// Messages from templates with named placeholders.
//
// A template such as "Requirement failure at {f}: {n} ({s})" is filled with
// UTF-8 text arguments given in the order of its placeholders; the names
// document the template, the order binds the values. Names that begin with
// '_' are built-in variables and take no argument: {_obrace} "{",
// {_cbrace} "}", {_cr}, {_lf}, {_crlf}, {_tab}. There is no escape
// sequence: "{{" opens a placeholder whose name begins with '{'.
//
//   CopiedUString<UTF8> m = RenderFormatText(MakeRef("{count} files in {dir}"),
//                                            DecimalText(n), dirName);
//
// A template or argument-count error throws one of the exceptions below while
// binding, before anything is rendered; a wrong text is never produced.
// Arguments are copied as they are: a brace inside one is just a byte.
//
// Caveat: a bound format refers to the template's and the arguments' bytes.
// Render it within the expression that binds it when an argument is a
// temporary (RenderFormatText does both in one step).
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"

// A '{' has no '}' after it.
VLT_DECLARE_EXCEPTION(BadFormatStringError, DebuggableException);
// A placeholder name is empty, or a character after its first is not a
// letter, digit or '_'.
VLT_DECLARE_EXCEPTION(ImproperFormatVariableName, DebuggableException);
// A name beginning with '_' is not a built-in variable, or a name is unbound.
VLT_DECLARE_EXCEPTION(UndefinedFormatVariable, DebuggableException);
// More placeholders that take arguments than arguments given.
VLT_DECLARE_EXCEPTION(TooManyFormatArguments, DebuggableException);
// Arguments left over after the last placeholder.
VLT_DECLARE_EXCEPTION(TooFewFormatArguments, DebuggableException);
// An override table was asked directly for a key it does not hold.
VLT_DECLARE_EXCEPTION(FormatOverrideNotFound, DebuggableException);

// Cursor over a template: literal runs and placeholders, left to right.
// A fresh cursor stands before the first token; Advance moves onto the next
// one. At the template's end the token is empty: not a placeholder, null text.
struct FormatToken {
  explicit FormatToken(UStringRef<UTF8> formatTemplate)
      : templateBegin(formatTemplate.Begin()),
        templateEnd(formatTemplate.Begin() + formatTemplate.Length()),
        position(templateBegin),
        next(templateBegin) {}

  // Throws BadFormatStringError for a '{' without a '}' after it.
  void Advance();
  bool AtEnd() const { return position == templateEnd; }
  // The literal text, or the placeholder's name without its braces.
  UStringRef<UTF8> Text() const { return UStringRef<UTF8>(textBegin, textEnd); }

  const std::uint8_t* templateBegin;
  const std::uint8_t* templateEnd;
  const std::uint8_t* position;
  const std::uint8_t* next;
  bool isPlaceholder = false;
  const std::uint8_t* textBegin = nullptr;
  const std::uint8_t* textEnd = nullptr;
};

// One placeholder name with the argument bound to it.
struct FormatPair {
  UStringRef<UTF8> name;
  UStringRef<UTF8> value;
};

// A template with its bound pairs, sorted by name, then value. Owns nothing:
// the template, the arguments and the pairs must outlive it.
struct BoundFormat {
  UStringRef<UTF8> formatTemplate;
  const FormatPair* pairsBegin = nullptr;
  const FormatPair* pairsEnd = nullptr;

  // The value of a placeholder name: a built-in for names beginning with
  // '_', else the first bound value. Throws UndefinedFormatVariable when
  // there is none, ImproperFormatVariableName for an empty name.
  UStringRef<UTF8> Lookup(UStringRef<UTF8> name) const;
};

// Checks the template and binds the arguments in the order of the
// placeholders; the pairs area holds exactly as many pairs as there are
// arguments. Fills and sorts the pairs. Allocates nothing.
void PairFormatArguments(UStringRef<UTF8> formatTemplate, const UStringRef<UTF8>* argumentsBegin,
                         const UStringRef<UTF8>* argumentsEnd, FormatPair* pairsBegin, FormatPair* pairsEnd);

// Renders a bound template. Only the variable look-up can fail here.
CopiedUString<UTF8> ExpandFormatTokens(const BoundFormat& bound);

// The decimal text of a number for use as an argument: no leading zeros, at
// least one digit, '-' before a negative value.
CopiedUString<UTF8> DecimalText(std::uint64_t value);
CopiedUString<UTF8> DecimalText(std::int64_t value);
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, std::uint64_t> &&
           !std::same_as<T, std::int64_t>)
CopiedUString<UTF8> DecimalText(T value) {
  if constexpr (std::is_signed_v<T>) {
    return DecimalText(static_cast<std::int64_t>(value));
  } else {
    return DecimalText(static_cast<std::uint64_t>(value));
  }
}
// A character or a truth value passed where a number was meant.
CopiedUString<UTF8> DecimalText(bool) = delete;
CopiedUString<UTF8> DecimalText(char) = delete;

// What an argument may be: a UTF-8 range, an owned UTF-8 text, or narrow
// text already in UTF-8 (a literal or a std::string).
inline UStringRef<UTF8> FormatArgument(UStringRef<UTF8> text) { return text; }
template <class D>
inline UStringRef<UTF8> FormatArgument(const OwnedUStringBase<UTF8, D>& text) {
  return text.Ref();
}
inline UStringRef<UTF8> FormatArgument(std::string_view text) { return MakeRef(text); }

// A template bound to N arguments, holding its pairs.
template <std::size_t N>
class BoundFormatArguments {
 public:
  BoundFormatArguments(UStringRef<UTF8> formatTemplate, const std::array<UStringRef<UTF8>, N>& arguments)
      : template_(formatTemplate) {
    PairFormatArguments(formatTemplate, arguments.data(), arguments.data() + N, pairs_.data(), pairs_.data() + N);
  }
  BoundFormatArguments(const BoundFormatArguments&) = default;

  BoundFormat View() const { return BoundFormat{template_, pairs_.data(), pairs_.data() + N}; }
  operator BoundFormat() const { return View(); }

 private:
  UStringRef<UTF8> template_;
  std::array<FormatPair, N> pairs_{};
};

// Binds arguments to a template. Temporaries are refused as arguments: the
// bound format would outlive them. Use RenderFormatText for those.
template <class... A>
  requires((std::is_lvalue_reference_v<A> || std::same_as<std::remove_cvref_t<A>, UStringRef<UTF8>> ||
            std::same_as<std::remove_cvref_t<A>, std::string_view> ||
            std::is_pointer_v<std::decay_t<A>>) && ...)
BoundFormatArguments<sizeof...(A)> BindFormatArguments(UStringRef<UTF8> formatTemplate, A&&... arguments) {
  return BoundFormatArguments<sizeof...(A)>(formatTemplate, {FormatArgument(arguments)...});
}

// Binds and renders in one step; any argument may be a temporary.
template <class... A>
CopiedUString<UTF8> RenderFormatText(UStringRef<UTF8> formatTemplate, const A&... arguments) {
  const std::array<UStringRef<UTF8>, sizeof...(A)> refs{FormatArgument(arguments)...};
  return ExpandFormatTokens(BoundFormatArguments<sizeof...(A)>(formatTemplate, refs).View());
}

// The fixed-count spellings used across the system.
#define VLT_FORMAT_RENDER_FORM(Name, Count)                                                       \
  template <class... A>                                                                           \
    requires(sizeof...(A) == Count)                                                               \
  CopiedUString<UTF8> Name(UStringRef<UTF8> formatTemplate, const A&... arguments) {             \
    return RenderFormatText(formatTemplate, arguments...);                                        \
  }
VLT_FORMAT_RENDER_FORM(RenderFormatTextNoArguments, 0)
VLT_FORMAT_RENDER_FORM(RenderFormatTextOneArgument, 1)
VLT_FORMAT_RENDER_FORM(RenderFormatTextTwoArguments, 2)
VLT_FORMAT_RENDER_FORM(RenderFormatTextThreeArguments, 3)
VLT_FORMAT_RENDER_FORM(RenderFormatTextFourArguments, 4)
VLT_FORMAT_RENDER_FORM(RenderFormatTextFiveArguments, 5)
VLT_FORMAT_RENDER_FORM(RenderFormatTextSixArguments, 6)
VLT_FORMAT_RENDER_FORM(RenderFormatTextSevenArguments, 7)
VLT_FORMAT_RENDER_FORM(RenderFormatTextEightArguments, 8)
VLT_FORMAT_RENDER_FORM(RenderFormatTextNineArguments, 9)
VLT_FORMAT_RENDER_FORM(RenderFormatTextTenArguments, 10)
VLT_FORMAT_RENDER_FORM(RenderFormatTextElevenArguments, 11)
VLT_FORMAT_RENDER_FORM(RenderFormatTextTwelveArguments, 12)
VLT_FORMAT_RENDER_FORM(RenderFormatTextThirteenArguments, 13)
#undef VLT_FORMAT_RENDER_FORM

// ---------------------------------------------------------------------------
// Template overrides: a hook for replacing message templates (translations,
// for instance) without touching their call sites. The system installs no
// context and adds no scope, so FormatWithOverrides returns its default.
// Installing a context or adding and removing scopes must happen while no
// other thread formats (in practice at start-up); nothing here is locked.

// Sorted (key, value) pairs read from lines "key<TAB>...<TAB>value": the key
// is the text before the first tab, the value the text after the last tab.
// Lines end at CR or LF; a line without a tab or with an empty key is
// skipped. The table refers to `lines`, which must outlive it.
class FormatOverrideTable {
 public:
  explicit FormatOverrideTable(UStringRef<UTF8> lines);
  bool HasKey(UStringRef<UTF8> key) const;
  // Throws FormatOverrideNotFound for a missing key.
  UStringRef<UTF8> Lookup(UStringRef<UTF8> key) const;

 private:
  const FormatPair* Find(UStringRef<UTF8> key) const;
  std::vector<FormatPair> entries_;
};

class FormatOverrideScope;

// The scopes of overrides in force, newest first.
class FormatOverrideContext {
 public:
  FormatOverrideContext() = default;
  FormatOverrideContext(const FormatOverrideContext&) = delete;
  FormatOverrideContext& operator=(const FormatOverrideContext&) = delete;
  virtual ~FormatOverrideContext() = default;

  virtual bool HasOverride(UStringRef<UTF8> key) const;
  // The value of the newest scope that holds the key, else the fallback.
  virtual UStringRef<UTF8> Lookup(UStringRef<UTF8> key, UStringRef<UTF8> fallback) const;
  virtual UStringRef<UTF8> Lookup(UStringRef<UTF8> key) const { return Lookup(key, key); }
  virtual void AddScope(FormatOverrideScope& scope);
  virtual void RemoveScope(FormatOverrideScope& scope);
  // A new, empty context owned by the caller.
  virtual std::unique_ptr<FormatOverrideContext> NewContext() const;

  // The installed context, else the process-wide default one.
  static FormatOverrideContext& Instance();
  // Takes ownership of `context`; the one installed before is destroyed.
  static void Install(std::unique_ptr<FormatOverrideContext> context);
  static FormatOverrideContext* Installed();

 private:
  FormatOverrideScope* newest_ = nullptr;
};

// Puts a table into force in a context for the scope's lifetime.
class FormatOverrideScope {
 public:
  explicit FormatOverrideScope(const FormatOverrideTable& table,
                               FormatOverrideContext& context = FormatOverrideContext::Instance());
  ~FormatOverrideScope();
  FormatOverrideScope(const FormatOverrideScope&) = delete;
  FormatOverrideScope& operator=(const FormatOverrideScope&) = delete;

  const FormatOverrideTable& Table() const { return table_; }

 private:
  friend class FormatOverrideContext;
  const FormatOverrideTable& table_;
  FormatOverrideContext& context_;
  FormatOverrideScope* older_ = nullptr;
};

struct FormatOverride {
  UStringRef<UTF8> key;
  UStringRef<UTF8> text;
};

// The text to format for `key`: an override of the current context, else
// `fallback`. Call sites pass their template as both.
FormatOverride FormatWithOverrides(UStringRef<UTF8> key, UStringRef<UTF8> fallback);
