/*
 * Turns the text of an operator list into entries and answers lookups over them. Parse checks the
 * version line, then walks the text line by line, pulls each field out with ValueOf and hands
 * complete lines to Add, which also keeps the Unique flags. Assign goes through Add as well, so it
 * sets those flags by the same rule. The lookups scan the entries in order and, when nothing
 * matches, return one shared fallback instead of failing. References into the list stay valid only
 * until its entries change.
 */
#include "sites/masthead/OperatorList.h"

#include <optional>

#include "sites/filelists/SiteURL.h"

namespace {

// Touches A to Z only and ignores the locale; bytes of a multi-byte character pass through
// unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

int OperatorHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `key` in one line: from after the key's first occurrence to
// the next ':'. Empty without the key, without a ':' after it, or (when
// decoding) with a broken percent escape.
std::string ValueOf(std::string_view line, std::string_view key, bool percentDecoding) {
  // The ':' that ends one value also begins the next key, so in ":seq=1:cn=Alice:" the search for
  // ":cn=" matches at the colon after the 1.
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + key.size();
  const std::size_t colon = line.find(':', start);
  if (colon == std::string_view::npos) return {};
  // The field is cut at the raw ':' before any decoding, so an encoded colon can be part of a
  // value: "a%3Ab" becomes "a:b".
  const std::string_view raw = line.substr(start, colon - start);
  if (!percentDecoding) return std::string(raw);
  std::string value;
  value.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      value.push_back(raw[i]);
      continue;
    }
    // Both hex digits must lie inside the value: "%41" has size 3 and passes at i = 0, while "%4"
    // has size 2 and empties the whole value.
    if (i + 2 >= raw.size()) return {};
    const int high = OperatorHexValue(raw[i + 1]);
    const int low = OperatorHexValue(raw[i + 2]);
    if (high < 0 || low < 0) return {};
    value.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return value;
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

bool OperatorListEntry::operator==(const OperatorListEntry& other) const {
  return Sequence == other.Sequence && CommonName == other.CommonName && Type == other.Type &&
         EqualsIgnoringAsciiCase(DatabaseName, other.DatabaseName) && ActionsEnabled == other.ActionsEnabled;
}

const OperatorListEntry& OperatorList::Fallback() {
  // Built on first use and kept until exit, so the reference can be held even after the list is
  // changed or destroyed.
  static const OperatorListEntry fallback = [] {
    OperatorListEntry e;
    e.Type = "Administrator";
    return e;
  }();
  return fallback;
}

bool OperatorList::Parse(std::string_view text, bool percentDecoding) {
  entries_.clear();
  constexpr std::string_view Version = "version=2";
  // "version=2" is 9 characters, so texts of up to 11 are refused, among them the bare version
  // line with "\r\n". This also keeps the index 9 used below in range.
  if (text.size() <= Version.size() + 2) return false;
  if (!EqualsIgnoringAsciiCase(text.substr(0, Version.size()), Version)) return false;
  // Without this test "version=20" would pass as version 2.
  if (!IsLineBreak(text[Version.size()])) return false;

  std::size_t pos = Version.size();
  while (pos < text.size() && (text[pos] == '\t' || text[pos] == ' ' || IsLineBreak(text[pos]))) ++pos;
  // A valid version line with only blanks after it is a successful, empty list.
  if (pos == text.size()) return true;

  std::size_t lineStart = pos;
  std::size_t lineEnd = text.find_first_of("\r\n", lineStart);
  // A line counts only once its line break is found, so an unterminated tail ends the loop unread.
  while (lineEnd != std::string_view::npos) {
    const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    const std::int32_t sequence = static_cast<std::int32_t>(ParseLenientDecimal(ValueOf(line, ":seq=", percentDecoding)));
    std::string name = ValueOf(line, ":cn=", percentDecoding);
    std::string type = ValueOf(line, ":type=", percentDecoding);
    std::string database = ValueOf(line, ":dbname=", percentDecoding);
    const std::string actions = ValueOf(line, ":actions=", percentDecoding);
    const std::string dbis = ValueOf(line, ":dbis=", percentDecoding);
    // The dbis field is not required; when absent it is read as false. For actions any value other
    // than the exact "Enable" is accepted but leaves the actions disabled.
    if (sequence > 0 && !name.empty() && !type.empty() && !database.empty() && !actions.empty()) {
      Add(sequence, name, type, database, actions == "Enable", EqualsIgnoringAsciiCase(dbis, "true"));
    }
    // The next line starts at the next ':' (lines without one are passed
    // over) and runs to the next line break.
    const std::size_t nextColon = text.find(':', lineEnd);
    if (nextColon == std::string_view::npos) break;
    // Text before the colon on that line is dropped. The colon lies beyond the old line end, so
    // each pass moves forward.
    lineStart = nextColon;
    lineEnd = text.find_first_of("\r\n", lineStart);
  }
  return true;
}

const OperatorListEntry& OperatorList::At(std::uint32_t index) const {
  if (index >= entries_.size()) throw BadOperatorIndex();
  return entries_[index];
}

// With duplicate sequence numbers the entry added first wins.
const OperatorListEntry& OperatorList::FindBySequence(std::int32_t sequence) const {
  for (const OperatorListEntry& e : entries_) {
    if (e.Sequence == sequence) return e;
  }
  return Fallback();
}

const OperatorListEntry& OperatorList::FindByDatabaseName(std::string_view name) const {
  for (const OperatorListEntry& e : entries_) {
    if (EqualsIgnoringAsciiCase(e.DatabaseName, name)) return e;
  }
  return Fallback();
}

bool OperatorList::HasDatabaseName(std::string_view name) const {
  for (const OperatorListEntry& e : entries_) {
    if (EqualsIgnoringAsciiCase(e.DatabaseName, name)) return true;
  }
  return false;
}

void OperatorList::RemoveDatabaseName(std::string_view name) {
  std::erase_if(entries_, [name](const OperatorListEntry& e) { return EqualsIgnoringAsciiCase(e.DatabaseName, name); });
}

void OperatorList::Assign(const OperatorList& other) {
  // Clearing first would otherwise empty the very list that is about to be copied.
  if (&other == this) return;
  entries_.clear();
  for (const OperatorListEntry& e : other.entries_) {
    Add(e.Sequence, e.CommonName, e.Type, e.DatabaseName, e.ActionsEnabled, e.Dbis);
  }
}

void OperatorList::Add(std::int32_t sequence, std::string_view commonName, std::string_view type,
                       std::string_view databaseName, bool actionsEnabled, bool dbis) {
  // The strings are copied into the entry before the vector can grow, so the views passed in need
  // not outlive the call.
  OperatorListEntry entry;
  entry.Sequence = sequence;
  entry.CommonName = commonName;
  entry.Type = type;
  entry.DatabaseName = databaseName;
  entry.ActionsEnabled = actionsEnabled;
  entry.Dbis = dbis;
  // Uniqueness is settled pairwise among non-dbis entries: adding "alice"/"administrator" after
  // "Alice"/"Administrator" marks both as not unique. A dbis entry keeps Unique true and leaves
  // the others alone.
  if (!dbis) {
    for (OperatorListEntry& e : entries_) {
      if (!e.Dbis && EqualsIgnoringAsciiCase(e.CommonName, commonName) && EqualsIgnoringAsciiCase(e.Type, type)) {
        e.Unique = false;
        entry.Unique = false;
      }
    }
  }
  entries_.push_back(std::move(entry));
}
