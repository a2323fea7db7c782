#include "downloads/cache/DownloadRequestFile.h"

#include <string>

#include "crypto/digests/HashAlgorithms.h"
#include "foundation/streams/LineFraming.h"
#include "foundation/numbers/Numerals.h"
#include "platform/files/FileFeeding.h"

DownloadRequestFileMaker::DownloadRequestFileMaker(DownloadRequestFileContents& contents)
    : target_(&maker_), contents_(&contents) {
  maker_.SetList(lines_);
}

void DownloadRequestFileMaker::End(std::uint64_t offset) {
  target_->End(offset);
  ParseLines();
}

UStringRef<UTF8> DownloadRequestFileMaker::Line(std::size_t index) const {
  if (index >= lines_.size()) throw InvalidDownloadRequestFile();
  return lines_[index].Ref();
}

void DownloadRequestFileMaker::ParseLines() {
  try {
    if (lines_.size() < 2) throw InvalidDownloadRequestFile();
    if (Line(0) == MakeRef("+")) {
      contents_->flag = true;
    } else if (Line(0) == MakeRef("-")) {
      contents_->flag = false;
    } else {
      throw InvalidDownloadRequestFile();
    }
    contents_->actionID = NumeralToUInt32(Line(1));
    while (!lines_.empty() && lines_.back().IsEmpty()) lines_.pop_back();
    if (lines_.size() <= 2) return;

    std::size_t at = 2;
    std::uint32_t index = 1;
    while (at < lines_.size()) {
      const UStringRef<UTF8> url = Line(at);
      UStringRef<UTF8> second = Line(at + 1);
      UStringRef<UTF8> sizeText = MakeRef("size:null");
      UStringRef<UTF8> hashLine;
      if (second.Length() >= 5 && second.BeginsWith(MakeRef("size:"))) {
        sizeText = second;
        hashLine = Line(at + 2);
        at += 3;
      } else {
        hashLine = second;
        at += 2;
      }
      if (hashLine.IsEmpty() || !hashLine.Contains(':')) throw InvalidDownloadRequestFile();
      const std::uint8_t* colon = hashLine.Begin();
      while (*colon != ':') ++colon;
      const UStringRef<UTF8> algorithm(hashLine.Begin(), colon);
      const bool noHash = hashLine == MakeRef("sha1:null");
      if (!noHash && HashAlgorithmNIDFromName(algorithm) == 0) throw InvalidDownloadRequestFile();

      std::optional<std::uint64_t> size;
      if (!(sizeText == MakeRef("size:null"))) size = NumeralToUInt64(UStringRef<UTF8>(sizeText.Begin() + 5, sizeText.End()));
      std::optional<OpenSSLHashValue> hash;
      if (!noHash) hash = HashValueFromHex(UStringRef<UTF8>(colon + 1, hashLine.End()), algorithm);
      contents_->downloads.emplace_back(contents_->actionID, index, url, hash, size);
      ++index;
    }
  } catch (...) {
    contents_->downloads.clear();
    throw;
  }
}

CopiedUString<UTF8> MakeDownloadRequestFile(std::uint32_t actionID, const DownloadRequestTargetList& targets) {
  CopiedUString<UTF8> text(MakeRef("+\r\n"));
  text.AppendText(MakeRef(std::to_string(actionID)));
  text.AppendText(MakeRef("\r\n"));
  std::uint32_t position = 1;
  for (const auto& target : targets) {
    if (!target.IsIndexed() || *target.DownloadIndex() != position) throw InvalidDownloadRequestFile();
    text.AppendText(target.URL()->Ref());
    text.AppendText(MakeRef("\r\nsize:"));
    text.AppendText(target.Size() ? MakeRef(std::to_string(*target.Size())) : MakeRef("null"));
    text.AppendText(MakeRef("\r\n"));
    if (target.HasHash() && target.FirstHash().Length() != 0 && target.FirstHash().HasAlgorithm()) {
      text.AppendText(target.FirstHash().AlgorithmName().Ref());
      text.AppendText(MakeRef(":"));
      text.AppendText(target.FirstHash().ToHexString().Ref());
    } else {
      text.AppendText(MakeRef("sha1:null"));
    }
    text.AppendText(MakeRef("\r\n"));
    ++position;
  }
  return text;
}

DownloadRequestFileContents ReadDownloadRequestFile(const FileLocation& location) {
  DownloadRequestFileContents contents;
  DownloadRequestFileMaker maker(contents);
  FileLocation::ReadLines(location, maker);
  return contents;
}

DownloadRequestFileContents ReadDownloadRequestText(UStringRef<UTF8> text) {
  DownloadRequestFileContents contents;
  DownloadRequestFileMaker maker(contents);
  LineMaker lines(maker);
  lines.Begin();
  lines.ReceiveRange(text.Begin(), text.End());
  lines.End();
  return contents;
}
