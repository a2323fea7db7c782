#pragma once
// How far the relay has got with the downloads one action needs, and the
// records that carry it to the mirror request reports: one
// DownloadMirrorAction per action, holding one DownloadTargetStatus per
// download of the action.
//
//   DownloadMirrorActionStatus s = ParseDownloadMirrorActionStatus(MakeRef("InProgress"));  // InProgress
//   WriteDownloadMirrorActionStatusXML(writer, s);   // "InProgress" as the element's text
//
// The text forms are exact: another case or surrounding blanks is not a
// status, and reading one fails the consistency check (RequirementFailure).
#include <cstdint>
#include <utility>
#include <vector>

#include "downloads/upstream/DownloadTargetStatus.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "foundation/containers/SharingPtr.h"

class JSONValue;
class JSONWriter;
class XMLTextWriter;
class XMLTreeElement;

enum class DownloadMirrorActionStatus : std::uint32_t {
  Failed = 0,
  Ready = 1,
  InProgress = 2,
  Pending = 3,
};

// "Failed", "Ready", "InProgress", "Pending"; empty for a value outside 0..3.
UStringRef<UTF8> DownloadMirrorActionStatusName(DownloadMirrorActionStatus status);
DownloadMirrorActionStatus ParseDownloadMirrorActionStatus(UStringRef<UTF8> text);
DownloadMirrorActionStatus ReadDownloadMirrorActionStatusXML(const XMLTreeElement& element);
DownloadMirrorActionStatus ReadDownloadMirrorActionStatusJSON(const SharingPtr<JSONValue>& value);
// The name as the current element's text / as a JSON string; nothing at all
// for a value outside 0..3.
void WriteDownloadMirrorActionStatusXML(XMLTextWriter& writer, DownloadMirrorActionStatus status);
void WriteDownloadMirrorActionStatusJSON(JSONWriter& writer, DownloadMirrorActionStatus status);

// 1904-01-01 00:00:00 UTC in microseconds since 1970: the date of an action
// nothing is known of.
inline constexpr std::int64_t UnknownActionDate = -2'082'844'800'000'000LL;

struct DownloadMirrorAction {
  DownloadMirrorAction() = default;
  DownloadMirrorAction(std::uint32_t actionID, DownloadMirrorActionStatus state, UStringRef<UTF8> error, bool isActive,
                       std::int64_t date, std::vector<DownloadTargetStatus> downloads)
      : ActionID(actionID),
        State(state),
        Error(error),
        IsActive(isActive),
        Date(date),
        Downloads(std::move(downloads)) {}

  std::uint32_t ActionID = 0;
  DownloadMirrorActionStatus State = DownloadMirrorActionStatus::Failed;
  // One line per failed download; empty when none failed.
  CopiedUString<UTF8> Error;
  // At least one download is being transferred now (otherwise an action in
  // progress waits for a retry).
  bool IsActive = false;
  // The latest change among the downloads, microseconds; 0 when there are none.
  std::int64_t Date = UnknownActionDate;
  // The indexed downloads first, then the dynamic ones.
  std::vector<DownloadTargetStatus> Downloads;
};
