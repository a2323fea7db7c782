#pragma once
// The download request file: an action's list of indexed downloads as CR LF
// lines, served by a relay to its children and read from a parent.
//
//   +
//   12
//   http://host/file          (per download: URL,
//   size:1024                  size or "size:null",
//   sha256:<hex>               first hash or "sha1:null")
//
// The reader also takes what other parents write: a first line "-", groups
// without a size line, lone CR or LF line ends, trailing empty lines and
// algorithm names with a "pgp-" or "rsa-" prefix.
#include <cstdint>
#include <vector>

#include "downloads/cache/DownloadRequestTarget.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/streams/LineReceivers.h"
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"
#include "settings/LineListMaker.h"

class InvalidDownloadRequestFile : public DebuggableException {};

struct DownloadRequestFileContents {
  bool flag = false;
  std::uint32_t actionID = 0;
  DownloadRequestTargetList downloads;
};

// Collects the lines of a file and parses them at its end.
class DownloadRequestFileMaker : public LineReceiver {
 public:
  explicit DownloadRequestFileMaker(DownloadRequestFileContents& contents);

  void Begin(std::uint64_t offset) override { target_->Begin(offset); }
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override { target_->LineText(begin, end); }
  void LineEnd(std::uint64_t start, std::uint64_t end) override { target_->LineEnd(start, end); }
  void End(std::uint64_t offset) override;

  // InvalidDownloadRequestFile at or past the number of lines.
  UStringRef<UTF8> Line(std::size_t index) const;

 private:
  void ParseLines();

  std::vector<CopiedUString<UTF8>> lines_;
  LineListMaker maker_;
  LineReceiver* target_;
  DownloadRequestFileContents* contents_;
};

// The writer's text; InvalidDownloadRequestFile for a target that is not
// indexed or whose index is not its position (1, 2, ...).
CopiedUString<UTF8> MakeDownloadRequestFile(std::uint32_t actionID, const DownloadRequestTargetList& targets);
DownloadRequestFileContents ReadDownloadRequestFile(const FileLocation& location);
// The same reading of a text held in memory.
DownloadRequestFileContents ReadDownloadRequestText(UStringRef<UTF8> text);
