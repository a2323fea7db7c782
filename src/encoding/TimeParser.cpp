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
#include <deque>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "encoding/DateTime.h"
#include "foundation/ParsingFailure.h"
#include "foundation/SmallContainers.h"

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
  // 17 names no symbol.
  Goal = 18,
};
constexpr int TableEntries = 18;

enum class Operation {
  None,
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

struct Production {
  Operation operation;
  std::uint16_t length;
  Symbol lhs;
};

// A position in some production's right-hand side. A reduce node ends a
// right-hand side: it carries Goal, has no child and names its production.
struct TrieNode {
  Symbol symbol;
  TrieNode* child = nullptr;
  TrieNode* sibling = nullptr;
  const Production* production = nullptr;
};

class Grammar {
 public:
  Grammar() { table_.fill(nullptr); }
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;

  void Add(Symbol lhs, std::initializer_list<Symbol> rhs, Operation op = Operation::None) {
    productions_.push_back({op, static_cast<std::uint16_t>(rhs.size()), lhs});
    const Production* production = &productions_.back();
    auto it = rhs.begin();
    TrieNode** list = &table_[*it];
    for (++it; it != rhs.end(); ++it) {
      TrieNode* node = FindOrAppend(list, *it);
      list = &node->child;
    }
    TrieNode* reduce = Append(list, Goal);
    reduce->production = production;
  }

  TrieNode* Entry(Symbol s) const { return s < TableEntries ? table_[s] : nullptr; }

 private:
  TrieNode* Append(TrieNode** list, Symbol s) {
    nodes_.push_back(TrieNode{s});
    TrieNode* fresh = &nodes_.back();
    while (*list != nullptr) list = &(*list)->sibling;
    *list = fresh;
    return fresh;
  }
  TrieNode* FindOrAppend(TrieNode** list, Symbol s) {
    for (TrieNode* n = *list; n != nullptr; n = n->sibling) {
      if (n->symbol == s && n->production == nullptr) return n;
    }
    return Append(list, s);
  }

  std::array<TrieNode*, TableEntries> table_;
  std::deque<TrieNode> nodes_;           // deque: nodes never move
  std::deque<Production> productions_;
};

const Grammar& DateTimeGrammar() {
  static const Grammar* grammar = [] {
    auto* g = new Grammar;
    g->Add(MonthYear, {MonthName, Numeral4});
    g->Add(MonthYear, {MonthName, Numeral3});
    g->Add(MonthYear, {MonthName, Numeral2}, Operation::AddCentury);
    g->Add(DayMonthYear, {Numeral1, MonthYear}, Operation::SetDate);
    g->Add(DayMonthYear, {Numeral2, MonthYear}, Operation::SetDate);
    g->Add(DatePart, {Weekday, Comma, DayMonthYear}, Operation::CheckDayOfWeek);
    g->Add(DatePart, {DayMonthYear});
    g->Add(HourMinute, {Numeral2, Colon, Numeral2});
    g->Add(ClockTime, {HourMinute, Colon, Numeral2}, Operation::SetTimeHMS);
    g->Add(ClockTime, {HourMinute}, Operation::SetTimeHM);
    g->Add(Goal, {DatePart, ClockTime, Plus, Numeral4}, Operation::SetPlusZone);
    g->Add(Goal, {DatePart, ClockTime, Minus, Numeral4}, Operation::SetMinusZone);
    g->Add(Goal, {DatePart, ClockTime, ZoneName}, Operation::SetNamedZone);
    // A military letter is accepted but read as no zone at all: the letters
    // were defined with the wrong sign in the old mail standard, so a sender's
    // meaning cannot be known.
    g->Add(Goal, {DatePart, ClockTime, MilitaryZone});
    g->Add(Goal, {DatePart, ClockTime});
    return g;
  }();
  return *grammar;
}

const Grammar& TimeOfDayGrammar() {
  static const Grammar* grammar = [] {
    auto* g = new Grammar;
    g->Add(HourMinute, {Numeral1, Colon, Numeral2});
    g->Add(HourMinute, {Numeral2, Colon, Numeral2});
    g->Add(Goal, {HourMinute, Colon, Numeral2}, Operation::SetTimeHMS);
    g->Add(Goal, {HourMinute}, Operation::SetTimeHM);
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

  void Run(Operation op) {
    switch (op) {
      case Operation::None:
        return;
      case Operation::AddCentury:
        // Two-digit years follow the mail standard's rule: 00 to 49 are in
        // this century, 50 to 99 in the last one.
        if (count_ > 0) values_[count_ - 1] += values_[count_ - 1] < 50 ? 2000 : 1900;
        return;
      case Operation::SetDate:
        date.year = static_cast<std::uint32_t>(Pop());
        date.month = static_cast<Month>(Pop());
        date.day = static_cast<std::uint8_t>(Pop());
        return;
      case Operation::CheckDayOfWeek:
        weekdayMatches = static_cast<DayOfWeek>(Pop()) == date.DayOfWeek();
        return;
      case Operation::SetTimeHMS:
      case Operation::SetTimeHM:
        time.second = op == Operation::SetTimeHMS ? static_cast<std::uint8_t>(Pop()) : 0;
        time.minute = static_cast<std::uint8_t>(Pop());
        time.hour = static_cast<std::uint8_t>(Pop());
        return;
      case Operation::SetNamedZone:
        SetZone(Pop());
        return;
      case Operation::SetPlusZone:
      case Operation::SetMinusZone: {
        // hhmm as one number: hours * 60 + minutes. Minutes above 59 are not
        // refused ("+0099" is 99 minutes), as other readers of these headers do.
        const std::int32_t v = Pop();
        const std::int32_t minutes = v - 40 * (v / 100);
        SetZone(op == Operation::SetPlusZone ? minutes * 60 : -(minutes * 60));
        return;
      }
      case Operation::SetMilitaryZone:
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

// A stack of trie positions with its first 100 entries inside the object, so
// ordinary texts need no allocation.
class PositionStack {
 public:
  bool Empty() const { return count_ == 0; }
  TrieNode*& Top() { return count_ <= Inline ? inline_[count_ - 1] : overflow_[count_ - 1 - Inline]; }
  void Push(TrieNode* n) {
    if (count_ < Inline) {
      inline_[count_] = n;
    } else if (count_ - Inline < overflow_.size()) {
      overflow_[count_ - Inline] = n;
    } else {
      overflow_.push_back(n);
    }
    ++count_;
  }
  void Pop(std::size_t n) { count_ = n > count_ ? 0 : count_ - n; }

 private:
  static constexpr std::size_t Inline = 100;
  std::array<TrieNode*, Inline> inline_{};
  std::vector<TrieNode*> overflow_;
  std::size_t count_ = 0;
};

class TimeParser {
 public:
  TimeParser(const Grammar& grammar, TimeAutomaton& automaton) : grammar_(grammar), automaton_(automaton) {}

  void Token(Symbol s, bool hasValue, std::int32_t value) {
    if (!stack_.Empty()) {
      AdvanceTop(s);
      while (!stack_.Empty() && IsReduce(stack_.Top())) {
        Reduce();
        if (!stack_.Empty()) AdvanceTop(s);
      }
    }
    if (accepted_) throw ParsingFailure();  // text goes on after a complete date-time
    TrieNode* pending = NextPosition(s);
    if (hasValue) automaton_.Push(value);
    stack_.Push(pending);
    Settle();
  }

  void End() {
    if (accepted_) return;
    if (!stack_.Empty()) AdvanceTop(Goal);
    while (!accepted_) {
      if (stack_.Empty() || !IsReduce(stack_.Top())) throw ParsingFailure();
      Reduce();
      if (!stack_.Empty()) AdvanceTop(Goal);
    }
  }

 private:
  static bool IsReduce(const TrieNode* n) { return n->production != nullptr; }

  // Moves the top along its siblings to the first node that expects s or
  // ends a production; stays when there is none.
  void AdvanceTop(Symbol s) {
    for (TrieNode* n = stack_.Top(); n != nullptr; n = n->sibling) {
      if (IsReduce(n) || n->symbol == s) {
        stack_.Top() = n;
        return;
      }
    }
  }

  // The continuation after s: inside the production under way when its top
  // expects s, else a fresh start from the productions that begin with s.
  TrieNode* NextPosition(Symbol s) {
    if (!stack_.Empty() && !IsReduce(stack_.Top()) && stack_.Top()->symbol == s) return stack_.Top()->child;
    TrieNode* entry = grammar_.Entry(s);
    if (entry == nullptr) throw ParsingFailure();
    return entry;
  }

  void Reduce() {
    const Production* p = stack_.Top()->production;
    stack_.Pop(p->length);
    automaton_.Run(p->operation);
    if (p->lhs == Goal) {
      if (!stack_.Empty()) throw ParsingFailure();
      accepted_ = true;
      return;
    }
    if (!stack_.Empty()) AdvanceTop(p->lhs);
    stack_.Push(NextPosition(p->lhs));
  }

  void Settle() {
    while (!stack_.Empty() && IsReduce(stack_.Top())) Reduce();
  }

  const Grammar& grammar_;
  TimeAutomaton& automaton_;
  PositionStack stack_;
  bool accepted_ = false;
};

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
      parser.Token(hit->kind, true, hit->value);
    } else if (IsDigit(c)) {
      std::int32_t value = 0;
      std::size_t digits = 0;
      for (; p < end && IsDigit(*p); ++p, ++digits) {
        if (digits < 4) value = value * 10 + (*p - '0');
      }
      if (digits > 4) throw ParsingFailure();
      parser.Token(static_cast<Symbol>(Numeral1 + static_cast<std::int32_t>(digits) - 1), true, value);
    } else {
      ++p;
      switch (c) {
        case ',': parser.Token(Comma, false, 0); break;
        case ':': parser.Token(Colon, false, 0); break;
        case '+': parser.Token(Plus, false, 0); break;
        case '-': parser.Token(Minus, false, 0); break;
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
