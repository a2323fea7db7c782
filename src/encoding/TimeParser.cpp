// The time language: date-times as mail and HTTP headers write them ("Sun, 05
// Jan 2025 12:34:56 +0000", with the variants other servers send) and bare
// times of day.
//
// Three layers: a tokenizer cuts the text into words, numerals and
// punctuation; a table-driven shift-reduce parser runs the grammar over the
// tokens; an automaton carries out each production's operation on a small
// value stack in reverse Polish order. The grammar is a trie per first symbol
// of each right-hand side, so the order in which productions are inserted
// decides which continuation is tried first.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "encoding/DateTime.h"
#include "foundation/parsing/ParsingFailure.h"
#include "foundation/containers/SmallContainers.h"
#include "foundation/parsing/TrieGrammar.h"

namespace {

enum Symbol : std::int32_t {
  Weekday = 0,
  MonthName = 1,
  Numeral1 = 2,
  Numeral2 = 3,
  Numeral3 = 4,
  Numeral4 = 5,
  ZoneName = 6,
  MilitaryZone = 7,
  Comma = 8,
  Colon = 9,
  Plus = 10,
  Minus = 11,
  HourMinute = 12,
  ClockTime = 13,
  MonthYear = 14,
  DayMonthYear = 15,
  DatePart = 16,
  Goal = 18,  // 17 names no symbol
};

enum Operation : int {
  None = 0,
  AddCentury,
  SetDate,
  CheckDayOfWeek,
  SetTimeHMS,
  SetTimeHM,
  SetNamedZone,
  SetPlusZone,
  SetMinusZone,
  SetMilitaryZone,
};

const TrieGrammar& DateTimeGrammar() {
  static const TrieGrammar* grammar = [] {
    auto* g = new TrieGrammar(Goal);
    g->Add(MonthYear, {MonthName, Numeral4});
    g->Add(MonthYear, {MonthName, Numeral3});
    g->Add(MonthYear, {MonthName, Numeral2}, AddCentury);
    g->Add(DayMonthYear, {Numeral1, MonthYear}, SetDate);
    g->Add(DayMonthYear, {Numeral2, MonthYear}, SetDate);
    g->Add(DatePart, {Weekday, Comma, DayMonthYear}, CheckDayOfWeek);
    g->Add(DatePart, {DayMonthYear});
    g->Add(HourMinute, {Numeral2, Colon, Numeral2});
    g->Add(ClockTime, {HourMinute, Colon, Numeral2}, SetTimeHMS);
    g->Add(ClockTime, {HourMinute}, SetTimeHM);
    g->Add(Goal, {DatePart, ClockTime, Plus, Numeral4}, SetPlusZone);
    g->Add(Goal, {DatePart, ClockTime, Minus, Numeral4}, SetMinusZone);
    g->Add(Goal, {DatePart, ClockTime, ZoneName}, SetNamedZone);
    // A military letter is accepted but read as no zone at all: the letters
    // were defined with the wrong sign in the old mail standard, so a sender's
    // meaning cannot be known.
    g->Add(Goal, {DatePart, ClockTime, MilitaryZone});
    g->Add(Goal, {DatePart, ClockTime});
    return g;
  }();
  return *grammar;
}

const TrieGrammar& TimeOfDayGrammar() {
  static const TrieGrammar* grammar = [] {
    auto* g = new TrieGrammar(Goal);
    g->Add(HourMinute, {Numeral1, Colon, Numeral2});
    g->Add(HourMinute, {Numeral2, Colon, Numeral2});
    g->Add(Goal, {HourMinute, Colon, Numeral2}, SetTimeHMS);
    g->Add(Goal, {HourMinute}, SetTimeHM);
    return g;
  }();
  return *grammar;
}

struct ReservedWord {
  std::string_view text;
  Symbol kind;
  std::int32_t value;
};

// Sorted by text in byte order for the binary search. Zone offsets are in
// seconds east of UTC; "utc" is deliberately not a word of the language.
constexpr ReservedWord ReservedWords[] = {
    {"a", MilitaryZone, 3600},       {"apr", MonthName, 4},          {"aug", MonthName, 8},
    {"b", MilitaryZone, 7200},       {"c", MilitaryZone, 10800},     {"cdt", ZoneName, -18000},
    {"cst", ZoneName, -21600},       {"d", MilitaryZone, 14400},     {"dec", MonthName, 12},
    {"e", MilitaryZone, 18000},      {"edt", ZoneName, -14400},      {"est", ZoneName, -18000},
    {"f", MilitaryZone, 21600},      {"feb", MonthName, 2},          {"fri", Weekday, 5},
    {"g", MilitaryZone, 25200},      {"gmt", ZoneName, 0},           {"h", MilitaryZone, 28800},
    {"i", MilitaryZone, 32400},      {"jan", MonthName, 1},          {"jul", MonthName, 7},
    {"jun", MonthName, 6},           {"k", MilitaryZone, 36000},     {"l", MilitaryZone, 39600},
    {"m", MilitaryZone, 43200},      {"mar", MonthName, 3},          {"may", MonthName, 5},
    {"mdt", ZoneName, -21600},       {"mon", Weekday, 1},            {"mst", ZoneName, -25200},
    {"n", MilitaryZone, -3600},      {"nov", MonthName, 11},         {"o", MilitaryZone, -7200},
    {"oct", MonthName, 10},          {"p", MilitaryZone, -10800},    {"pdt", ZoneName, -25200},
    {"pst", ZoneName, -28800},       {"q", MilitaryZone, -14400},    {"r", MilitaryZone, -18000},
    {"s", MilitaryZone, -21600},     {"sat", Weekday, 6},            {"sep", MonthName, 9},
    {"sun", Weekday, 0},             {"t", MilitaryZone, -25200},    {"thu", Weekday, 4},
    {"tue", Weekday, 2},             {"u", MilitaryZone, -28800},    {"ut", ZoneName, 0},
    {"v", MilitaryZone, -32400},     {"w", MilitaryZone, -36000},    {"wed", Weekday, 3},
    {"x", MilitaryZone, -39600},     {"y", MilitaryZone, -43200},    {"z", MilitaryZone, 0},
};
static_assert(std::size(ReservedWords) == 54);

// Carries out the productions' operations. Values arrive in token order; an
// operation pops the values of its own production's tokens.
class TimeAutomaton {
 public:
  void Push(std::int32_t v) {
    if (count_ == values_.size()) throw StackFull();
    values_[count_++] = v;
  }

  void Run(int action) {
    const auto op = static_cast<Operation>(action);
    switch (op) {
      case None:
        return;
      case AddCentury:
        // Two-digit years follow the mail standard's rule: 00 to 49 are in
        // this century, 50 to 99 in the last one.
        if (count_ > 0) values_[count_ - 1] += values_[count_ - 1] < 50 ? 2000 : 1900;
        return;
      case SetDate:
        date.year = static_cast<std::uint32_t>(Pop());
        date.month = static_cast<Month>(Pop());
        date.day = static_cast<std::uint8_t>(Pop());
        return;
      case CheckDayOfWeek:
        weekdayMatches = static_cast<DayOfWeek>(Pop()) == date.DayOfWeek();
        return;
      case SetTimeHMS:
      case SetTimeHM:
        time.second = op == SetTimeHMS ? static_cast<std::uint8_t>(Pop()) : 0;
        time.minute = static_cast<std::uint8_t>(Pop());
        time.hour = static_cast<std::uint8_t>(Pop());
        return;
      case SetNamedZone:
        SetZone(Pop());
        return;
      case SetPlusZone:
      case SetMinusZone: {
        // hhmm as one number: hours * 60 + minutes. Minutes above 59 are not
        // refused ("+0099" is 99 minutes), as other readers of these headers do.
        const std::int32_t v = Pop();
        const std::int32_t minutes = v - 40 * (v / 100);
        SetZone(op == SetPlusZone ? minutes * 60 : -(minutes * 60));
        return;
      }
      case SetMilitaryZone:
        SetZone(Pop());
        military = true;
        return;
    }
  }

  Date date;
  TimeOfDay time;
  std::int32_t zoneOffset = 0;
  TimeInterval zoneInterval = 0;
  bool zoneGiven = false;
  bool military = false;
  bool weekdayMatches = true;

 private:
  // The grammar pushes each production's values before it reduces, so the
  // stack never runs short; Pop stays defined if it ever did.
  std::int32_t Pop() { return count_ > 0 ? values_[--count_] : 0; }
  void SetZone(std::int32_t seconds) {
    zoneOffset = seconds;
    zoneInterval = static_cast<TimeInterval>(seconds) * OneSecond;
    zoneGiven = true;
  }

  std::array<std::int32_t, 6> values_{};
  std::size_t count_ = 0;
};

using TimeParser = TrieParser<TimeAutomaton, std::int32_t>;

bool IsLetter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Cuts the text into tokens for the parser. Tokens of different classes need
// no separator: "05Jan2025" is three tokens.
void Tokenize(UStringRef<UTF8> text, TimeParser& parser) {
  const std::uint8_t* p = text.Begin();
  const std::uint8_t* const end = text.Begin() + text.Length();
  while (p < end) {
    const std::uint8_t c = *p;
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
      ++p;
    } else if (IsLetter(c)) {
      // Every word of the language has at most three letters; a longer word
      // is refused whatever it is.
      char word[3];
      std::size_t letters = 0;
      for (; p < end && IsLetter(*p); ++p, ++letters) {
        if (letters < sizeof word) word[letters] = static_cast<char>(*p | 0x20);
      }
      if (letters > sizeof word) throw ParsingFailure();
      const std::string_view w(word, letters);
      const auto* hit = std::lower_bound(std::begin(ReservedWords), std::end(ReservedWords), w,
                                         [](const ReservedWord& r, std::string_view t) { return r.text < t; });
      if (hit == std::end(ReservedWords) || hit->text != w) throw ParsingFailure();
      parser.Token(hit->kind, hit->value);
    } else if (IsDigit(c)) {
      std::int32_t value = 0;
      std::size_t digits = 0;
      for (; p < end && IsDigit(*p); ++p, ++digits) {
        if (digits < 4) value = value * 10 + (*p - '0');
      }
      if (digits > 4) throw ParsingFailure();
      parser.Token(Numeral1 + static_cast<int>(digits) - 1, value);
    } else {
      ++p;
      switch (c) {
        case ',': parser.Token(Comma); break;
        case ':': parser.Token(Colon); break;
        case '+': parser.Token(Plus); break;
        case '-': parser.Token(Minus); break;
        default: throw ParsingFailure();
      }
    }
  }
  parser.End();
}

TimeAutomaton RunDateTimeLanguage(UStringRef<UTF8> text) {
  TimeAutomaton automaton;
  TimeParser parser(DateTimeGrammar(), automaton);
  Tokenize(text, parser);
  if (!automaton.date.IsValid()) throw NoSuchDate();
  if (!automaton.time.IsValid()) throw NoSuchTimeOfDay();
  if (!automaton.weekdayMatches) throw WrongDayOfWeek();
  return automaton;
}

// Build the tables during start-up, before any thread parses.
[[maybe_unused]] const bool TablesBuilt = (DateTimeGrammar(), TimeOfDayGrammar(), true);

}  // namespace

DateTime DateTime::Parse(UStringRef<UTF8> text) {
  const TimeAutomaton a = RunDateTimeLanguage(text);
  if (!a.zoneGiven) throw NoTimeZone();
  DateTime d;
  d.date = a.date;
  d.time = a.time;
  d.zoneOffset = a.zoneOffset;
  d.zoneInterval = a.zoneInterval;
  return d;
}

DateTime DateTime::ParseInZone(UStringRef<UTF8> text, std::int32_t offsetSeconds, TimeInterval offsetInterval) {
  const TimeAutomaton a = RunDateTimeLanguage(text);
  DateTime d;
  d.date = a.date;
  d.time = a.time;
  if (a.zoneGiven) {
    d.zoneOffset = a.zoneOffset;
    d.zoneInterval = a.zoneInterval;
    d.SetZone(offsetSeconds, offsetInterval);
  } else {
    d.zoneOffset = offsetSeconds;
    d.zoneInterval = offsetInterval;
  }
  return d;
}

TimeOfDay TimeOfDay::Parse(UStringRef<UTF8> text) {
  TimeAutomaton automaton;
  TimeParser parser(TimeOfDayGrammar(), automaton);
  Tokenize(text, parser);
  if (!automaton.time.IsValid()) throw NoSuchTimeOfDay();
  return automaton.time;
}
