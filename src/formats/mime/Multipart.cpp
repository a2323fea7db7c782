/*
 * Matches lines against the delimiter as their blocks arrive, holding back the last line break and
 * any matched bytes until the line proves ordinary or a boundary. On one reading path, lines go
 * through MultipartBoundaryMaker to MultipartMaker and on to the current part; MultipartSplitter
 * keeps the same held state itself. Writing reuses the matching as a check: a part's lines pass
 * through partLines_, validator_ and boundaryWriter_ before they reach the target. Load or
 * SetTarget comes before Begin, which resets the readers' state for each body.
 */
#include "formats/mime/Multipart.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "foundation/text/CharacterClass.h"

namespace {

// RFC 2046 boundary characters: digits, letters, SP and ' ( ) + _ , - . / : = ?
constexpr Ascii::CharacterClass kBoundaryCharacters =
    Ascii::CharacterClass::Range('0', '9').IncludeRange('a', 'z').IncludeRange('A', 'Z').UniteWith(
        Ascii::CharacterClass::Of(" '()+_,-./:=?"));

// How many random characters a made boundary gets.
constexpr std::uint32_t kRandomCharacters = 32;

}  // namespace

// --- MultipartDelimiter

void MultipartDelimiter::Load(ByteRange boundary) {
  std::uint32_t n = 0;
  auto put = [&](const std::uint8_t* b, const std::uint8_t* e) {
    // Bytes past Capacity are dropped silently: a boundary of 78 bytes or more fills the buffer,
    // so openLength_ equals length_ and no line can be decided Close.
    for (; b < e && n < Capacity; ++b) bytes_[n++] = *b;
  };
  static const std::uint8_t kDashes[] = {'-', '-'};
  put(kDashes, kDashes + 2);
  put(boundary.begin, boundary.begin + boundary.Length());
  openLength_ = n;
  put(kDashes, kDashes + 2);
  length_ = n;
  StartLine();
}

// Resumes at matched_, so a delimiter split over several blocks still matches. With the boundary
// ab the bytes are --ab--, openLength_ is 4 and length_ is 6: --ax turns Ordinary with 3 bytes
// matched and returns the pointer to x, --ab-x becomes BoundaryNotClose, and --ab--x becomes
// Close.
const std::uint8_t* MultipartDelimiter::Match(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint8_t* p = begin;
  while (p < end) {
    switch (decision_) {
      case Undecided:
        if (*p != bytes_[matched_]) {
          decision_ = Ordinary;
          return p;
        }
        ++matched_;
        ++p;
        if (matched_ == openLength_) decision_ = length_ > openLength_ ? Boundary : BoundaryNotClose;
        break;
      case Boundary:
        if (*p != bytes_[matched_]) {
          decision_ = BoundaryNotClose;
          return end;
        }
        ++matched_;
        ++p;
        if (matched_ == length_) {
          decision_ = Close;
          return end;
        }
        break;
      case Ordinary:
        return p;
      case BoundaryNotClose:
      case Close:
        // Whatever follows "--" and the boundary on the line is ignored.
        return end;
    }
  }
  return end;
}

// --- MultipartBoundaryMaker

void MultipartBoundaryMaker::Load(ByteRange boundary, MultipartBoundaryReceiver& receiver) {
  delimiter_.Load(boundary);
  receiver_ = &receiver;
}

void MultipartBoundaryMaker::Begin(std::uint64_t offset) {
  breakPending_ = false;
  pendingStart_ = pendingEnd_ = offset;
  closed_ = false;
  delimiter_.StartLine();
  receiver_->Begin(offset);
}

void MultipartBoundaryMaker::DeliverOrdinaryStart() {
  // The held line break comes first, then the bytes that looked like the
  // start of a delimiter.
  if (breakPending_) {
    breakPending_ = false;
    receiver_->LineEnd(pendingStart_, pendingEnd_);
  }
  // The matched bytes may have come in an earlier block, so they are sent from the delimiter's own
  // equal copy.
  if (delimiter_.Matched() > 0) receiver_->LineText(delimiter_.Bytes(), delimiter_.Bytes() + delimiter_.Matched());
}

void MultipartBoundaryMaker::LineText(const std::uint8_t* begin, const std::uint8_t* end) {
  if (!(begin < end)) return;
  // After the close delimiter no line is matched any more, so a later line that looks like a
  // boundary passes as text. Nothing has matched yet here, so only the held break is released.
  if (closed_ && delimiter_.LineDecision() == MultipartDelimiter::Undecided) {
    delimiter_.SetOrdinary();
    DeliverOrdinaryStart();
  }
  if (delimiter_.LineDecision() == MultipartDelimiter::Ordinary) {
    receiver_->LineText(begin, end);
    return;
  }
  const std::uint8_t* rest = delimiter_.Match(begin, end);
  if (delimiter_.LineDecision() == MultipartDelimiter::Ordinary) {
    DeliverOrdinaryStart();
    if (rest < end) receiver_->LineText(rest, end);
  }
}

// A boundary is reported when its line ends, since the closing dashes and the end offset are known
// only then. With the boundary ab, the body --ab CRLF hi CRLF --ab-- begun at offset 0 gives
// Boundary(0, 6) and CloseBoundary(8, 16), so the part hi spans 6 to 8.
void MultipartBoundaryMaker::FinishLine(std::uint64_t breakStart, std::uint64_t lineEnd, bool hasBreak) {
  if (delimiter_.IsBoundaryLine()) {
    const std::uint64_t start = pendingStart_;
    breakPending_ = false;
    // No break is held after a boundary line, so a second boundary right after it starts at
    // lineEnd and the part between them is empty.
    pendingStart_ = pendingEnd_ = lineEnd;
    const bool close = delimiter_.LineDecision() == MultipartDelimiter::Close;
    delimiter_.StartLine();
    if (close) {
      closed_ = true;
      receiver_->CloseBoundary(start, lineEnd);
    } else {
      receiver_->Boundary(start, lineEnd);
    }
    return;
  }
  if (delimiter_.LineDecision() == MultipartDelimiter::Undecided) {
    // An empty line, or one that ended inside the delimiter: ordinary.
    delimiter_.SetOrdinary();
    DeliverOrdinaryStart();
  }
  // The break is held, not sent, because it belongs to the next line if that turns out to be a
  // boundary.
  if (hasBreak) {
    breakPending_ = true;
    pendingStart_ = breakStart;
    pendingEnd_ = lineEnd;
  }
  delimiter_.StartLine();
}

void MultipartBoundaryMaker::LineEnd(std::uint64_t start, std::uint64_t end) { FinishLine(start, end, true); }

void MultipartBoundaryMaker::End(std::uint64_t offset) {
  FinishLine(offset, offset, false);
  receiver_->End(offset);
}

// --- MultipartMaker

LineReceiver& MultipartMaker::Load(MultipartReceiver& receiver, ByteRange boundary) {
  receiver_ = &receiver;
  boundaries_.Load(boundary, *this);
  return boundaries_;
}

void MultipartMaker::Begin(std::uint64_t offset) {
  partOpen_ = false;
  receiver_->Begin(offset);
  part_ = &IgnoreLineReceiver::Instance();
  part_->Begin(offset);
}

void MultipartMaker::EndPart(std::uint64_t offset) {
  part_->End(offset);
  if (partOpen_) {
    partOpen_ = false;
    receiver_->PartEnd(offset);
  }
}

void MultipartMaker::Boundary(std::uint64_t start, std::uint64_t end) {
  // The old part is ended before the next is asked for, so a MultipartReceiver may return the same
  // LineReceiver for each part.
  EndPart(start);
  part_ = &receiver_->Part(end);
  part_->Begin(end);
  partOpen_ = true;
}

void MultipartMaker::CloseBoundary(std::uint64_t start, std::uint64_t end) {
  EndPart(start);
  part_ = &IgnoreLineReceiver::Instance();
  part_->Begin(end);
}

void MultipartMaker::End(std::uint64_t offset) {
  // A body without a close delimiter still gets End and PartEnd for its last part.
  EndPart(offset);
  receiver_->End(offset);
}

// --- MultipartSplitter

void MultipartSplitter::Load(LineReceiver& partReceiver, ByteRange boundary) {
  partReceiver_ = &partReceiver;
  delimiter_.Load(boundary);
}

void MultipartSplitter::Begin(std::uint64_t offset) {
  breakPending_ = false;
  pendingStart_ = pendingEnd_ = offset;
  position_ = Preamble;
  current_ = &IgnoreLineReceiver::Instance();
  delimiter_.StartLine();
}

void MultipartSplitter::DeliverOrdinaryStart() {
  if (breakPending_) {
    breakPending_ = false;
    current_->LineEnd(pendingStart_, pendingEnd_);
  }
  if (delimiter_.Matched() > 0) current_->LineText(delimiter_.Bytes(), delimiter_.Bytes() + delimiter_.Matched());
}

void MultipartSplitter::LineText(const std::uint8_t* begin, const std::uint8_t* end) {
  if (!(begin < end)) return;
  if (position_ == AfterClose && delimiter_.LineDecision() == MultipartDelimiter::Undecided) {
    delimiter_.SetOrdinary();
    DeliverOrdinaryStart();
  }
  if (delimiter_.LineDecision() == MultipartDelimiter::Ordinary) {
    current_->LineText(begin, end);
    return;
  }
  // Lets the part's End be sent once, as soon as the opening delimiter is complete, even if the
  // rest of the boundary line comes in further blocks. MultipartBoundaryMaker waits for the line's
  // end instead.
  const bool wasUndecided = delimiter_.LineDecision() == MultipartDelimiter::Undecided;
  const std::uint8_t* rest = delimiter_.Match(begin, end);
  if (delimiter_.LineDecision() == MultipartDelimiter::Ordinary) {
    DeliverOrdinaryStart();
    if (rest < end) current_->LineText(rest, end);
  } else if (wasUndecided && delimiter_.IsBoundaryLine()) {
    // The part ends where the break before this line begins.
    current_->End(pendingStart_);
    current_ = &IgnoreLineReceiver::Instance();
  }
}

void MultipartSplitter::FinishBoundaryLine(std::uint64_t lineEnd) {
  breakPending_ = false;
  pendingStart_ = pendingEnd_ = lineEnd;
  if (delimiter_.LineDecision() == MultipartDelimiter::Close) {
    position_ = AfterClose;
    current_ = &IgnoreLineReceiver::Instance();
  } else {
    position_ = InsidePart;
    current_ = partReceiver_;
    current_->Begin(lineEnd);
  }
  delimiter_.StartLine();
}

void MultipartSplitter::LineEnd(std::uint64_t start, std::uint64_t end) {
  if (delimiter_.IsBoundaryLine()) {
    FinishBoundaryLine(end);
    return;
  }
  if (delimiter_.LineDecision() == MultipartDelimiter::Undecided) {
    delimiter_.SetOrdinary();
    DeliverOrdinaryStart();
  }
  breakPending_ = true;
  pendingStart_ = start;
  pendingEnd_ = end;
  delimiter_.StartLine();
}

void MultipartSplitter::End(std::uint64_t offset) {
  if (delimiter_.IsBoundaryLine()) {
    // Data that stops on an opening boundary line still opens a part; the End below closes it at
    // the same offset, so the receiver sees an empty part.
    FinishBoundaryLine(offset);
  } else if (delimiter_.LineDecision() == MultipartDelimiter::Undecided) {
    // Releases a break held from the line before, and a partial delimiter such as --a, to the
    // current receiver.
    delimiter_.SetOrdinary();
    DeliverOrdinaryStart();
  }
  // A part still open when the data stops ends here.
  current_->End(offset);
  current_ = &IgnoreLineReceiver::Instance();
}

// --- SignatureRemover

void SignatureRemover::Begin(std::uint64_t offset) {
  // Later parts leave start_ and end_ untouched, so both go on describing the part that passed
  // until Rearm and another Begin.
  if (!passing_) return;
  start_ = offset;
  target_->Begin(offset);
}

void SignatureRemover::LineText(const std::uint8_t* begin, const std::uint8_t* end) {
  if (passing_) target_->LineText(begin, end);
}

void SignatureRemover::LineEnd(std::uint64_t start, std::uint64_t end) {
  if (passing_) target_->LineEnd(start, end);
}

void SignatureRemover::End(std::uint64_t offset) {
  if (!passing_) return;
  passing_ = false;
  end_ = offset;
  target_->End(offset);
}

// --- MultipartBoundaryWriter

void MultipartBoundaryWriter::Load(ByteRange boundary, LineReceiver& target) {
  delimiter_.Load(boundary);
  target_ = &target;
}

void MultipartBoundaryWriter::Boundary(std::uint64_t start, std::uint64_t end) {
  // This break is sent before the first boundary too, so a body starts with a line break.
  target_->LineEnd(start, end);
  target_->LineText(delimiter_.Bytes(), delimiter_.Bytes() + delimiter_.OpenLength());
  target_->LineEnd(start, end);
}

void MultipartBoundaryWriter::CloseBoundary(std::uint64_t start, std::uint64_t end) {
  target_->LineEnd(start, end);
  target_->LineText(delimiter_.Bytes(), delimiter_.Bytes() + delimiter_.Length());
  target_->LineEnd(start, end);
}

// --- MultipartPartValidator

void MultipartPartValidator::LineText(const std::uint8_t* begin, const std::uint8_t* end) {
  // Parts are given as lines; a break inside one would slip past the check
  // for boundary lines.
  for (const std::uint8_t* p = begin; p < end; ++p) {
    if (*p == '\r' || *p == '\n') throw LineContainsLineBreak();
  }
  target_->LineText(begin, end);
}

void MultipartPartValidator::Boundary(std::uint64_t, std::uint64_t) {
  // The new boundary is in place before the throw, ready for the retry. It also replaces one
  // chosen with SetBoundary.
  if (writer_ != nullptr) writer_->MakeBoundary(nullptr, true);
  throw PartContainsPartBoundary();
}

void MultipartPartValidator::CloseBoundary(std::uint64_t start, std::uint64_t end) { Boundary(start, end); }

// --- MultipartWriter

MultipartWriter::MultipartWriter() { MakeBoundary(nullptr, true); }

void MultipartWriter::SetBoundary(UStringRef<UTF8> text) { MakeBoundary(&text, false); }

void MultipartWriter::MakeBoundary(const UStringRef<UTF8>* prefix, bool makeRandom) {
  // Built aside and taken only when it passes, so a refused text leaves the
  // boundary in use as it was.
  std::uint8_t made[MultipartDelimiter::Capacity];
  std::uint32_t n = 0;
  if (prefix != nullptr) {
    // A longer prefix is cut to 80 bytes, still over MaxBoundaryLength, so it is refused below and
    // never used shortened.
    n = static_cast<std::uint32_t>(std::min<std::uint64_t>(prefix->Length(), sizeof made));
    if (n > 0) std::memcpy(made, prefix->Begin(), n);
  }
  if (!makeRandom) {
    if (prefix == nullptr) throw BadMultipartBoundary();
  } else {
    if (prefix != nullptr) {
      if (n == sizeof made) throw DataOverflow();
      made[n++] = ' ';
    }
    // A prefix of 37 bytes, the space and 32 random characters make 70, the longest result that
    // passes; with 38 the check below throws BadMultipartBoundary.
    const std::uint32_t count = std::min<std::uint32_t>(kRandomCharacters, sizeof made - n);
    std::uint8_t random[kRandomCharacters];
    // The generator failing is not something a multipart body can work around.
    VLT_REQUIRE(RAND_bytes(random, static_cast<int>(count)) == 1);
    for (std::uint32_t i = 0; i < count; ++i) made[n++] = static_cast<std::uint8_t>(Alphabet[random[i] % Alphabet.size()]);
  }
  if (n == 0 || n > MaxBoundaryLength || made[n - 1] == ' ' || !kBoundaryCharacters.AllOf(made, made + n)) {
    throw BadMultipartBoundary();
  }
  std::memcpy(boundary_, made, n);
  boundaryLength_ = n;
}

// The boundary writer copies the boundary here, while Part reads boundary_ anew. After the
// boundary changes, also through PartContainsPartBoundary, SetTarget must be called again, or the
// lines written and the lines checked for would differ.
void MultipartWriter::SetTarget(LineReceiver& target) {
  boundaryWriter_.Load(ByteRange(boundary_, boundary_ + boundaryLength_), target);
  target_ = &boundaryWriter_;
}

void MultipartWriter::Begin(std::uint64_t offset) {
  // The owner aims the writer before writing.
  VLT_REQUIRE(target_ != nullptr);
  target_->Begin(offset);
}

// One partLines_ serves every part, so a part has to be finished before the next is asked for. Its
// Begin clears the line state, and its End releases a held break or reports a last line that reads
// as a boundary. Neither call reaches the target, because validator_ leaves both at their empty
// defaults.
LineReceiver& MultipartWriter::Part(std::uint64_t offset) {
  target_->Boundary(offset, offset);
  validator_.Load(*target_, this);
  partLines_.Load(ByteRange(boundary_, boundary_ + boundaryLength_), validator_);
  return partLines_;
}

void MultipartWriter::End(std::uint64_t offset) {
  target_->CloseBoundary(offset, offset);
  target_->End(offset);
}
