#pragma once
// The operators a site masthead lists in its "Operator-List" part:
//
//   version=2
//   :seq=1:cn=Alice:type=Administrator:dbname=alice:actions=Enable:dbis=false:
//
// Every value, the last of a line included, is ended by a ':'; keys are
// case-sensitive. Lines that lack a value, or whose sequence number is not
// from 1 to 2,147,483,647, are skipped without a word. A last line without a
// line break after it is not read.
//
//   OperatorList list;
//   if (list.Parse(text, true)) list.FindBySequence(1).CommonName;
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/Exceptions.h"

// At() was asked for an index at or beyond the count.
VLT_DECLARE_EXCEPTION(BadOperatorIndex, DebuggableException);

struct OperatorListEntry {
  std::int32_t Sequence = 0;
  std::string CommonName;
  std::string Type;
  std::string DatabaseName;
  bool ActionsEnabled = false;
  // False when another non-dbis entry has the same name and type (any case).
  bool Unique = true;
  bool Dbis = false;

  // Sequence, name and type (bytes), database name (any case) and the actions
  // flag; Unique and Dbis do not count.
  bool operator==(const OperatorListEntry& other) const;
};

class OperatorList {
 public:
  // Replaces the contents with the entries of the text; false (and no
  // entries) when the text does not start with the "version=2" line.
  bool Parse(std::string_view text, bool percentDecoding);
  void Clear() { entries_.clear(); }
  std::uint32_t Count() const { return static_cast<std::uint32_t>(entries_.size()); }
  // BadOperatorIndex for an index at or beyond the count.
  const OperatorListEntry& At(std::uint32_t index) const;
  // The first match, or the shared fallback entry (sequence 0, type
  // "Administrator") when nothing matches.
  const OperatorListEntry& FindBySequence(std::int32_t sequence) const;
  const OperatorListEntry& FindByDatabaseName(std::string_view name) const;
  bool HasDatabaseName(std::string_view name) const;
  void RemoveDatabaseName(std::string_view name);
  // Adds the other list's entries afresh, so Unique is recomputed.
  void Assign(const OperatorList& other);
  void Add(std::int32_t sequence, std::string_view commonName, std::string_view type, std::string_view databaseName,
           bool actionsEnabled, bool dbis);

  bool operator==(const OperatorList& other) const { return entries_ == other.entries_; }

  static const OperatorListEntry& Fallback();

 private:
  std::vector<OperatorListEntry> entries_;
};
