#include "formats/mime/EncodedWords.h"

#include "foundation/text/AsciiText.h"

namespace {

bool IsHex(std::uint8_t b) { return Ascii::HexDigitSet.Contains(b); }

std::uint8_t HexPair(std::uint8_t high, std::uint8_t low) {
  return static_cast<std::uint8_t>((HexDigitValue(high) << 4) | HexDigitValue(low));
}

// Longest run of blanks between two words that is held back: the hold also
// has to take the '=' that may start the next word.
constexpr std::uint32_t kMaxHeldBlanks = 84;
// "=?" and at most 80 bytes of character-set name.
constexpr std::uint32_t kMaxNameHold = 82;

}  // namespace

// --- QDecodingDataMaker

void QDecodingDataMaker::Begin() {
  heldCount_ = 0;
  target_->Begin();
}

void QDecodingDataMaker::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint8_t* p = begin;
  // First finish an escape that the previous piece cut off.
  while (heldCount_ > 0 && p < end) {
    const std::uint8_t b = *p;
    if (!IsHex(b)) {
      // Not an escape after all: what was held is ordinary, and this byte is
      // looked at afresh below.
      target_->ReceiveRange(held_, held_ + heldCount_);
      heldCount_ = 0;
      break;
    }
    ++p;
    if (heldCount_ == 1) {
      held_[heldCount_++] = b;
    } else {
      const std::uint8_t decoded = HexPair(held_[1], b);
      heldCount_ = 0;
      target_->ReceiveRange(&decoded, &decoded + 1);
    }
  }

  const std::uint8_t* run = p;
  while (p < end) {
    const std::uint8_t b = *p;
    if (b == '_') {
      if (run < p) target_->ReceiveRange(run, p);
      const std::uint8_t space = ' ';
      target_->ReceiveRange(&space, &space + 1);
      run = ++p;
    } else if (b == '=') {
      const std::uint64_t left = static_cast<std::uint64_t>(end - p);
      if (left == 1 || (left == 2 && IsHex(p[1]))) {
        // Cut off by the end of the piece: held until the next one decides.
        if (run < p) target_->ReceiveRange(run, p);
        heldCount_ = static_cast<std::uint32_t>(left);
        for (std::uint32_t i = 0; i < heldCount_; ++i) held_[i] = p[i];
        return;
      }
      if (IsHex(p[1]) && IsHex(p[2])) {
        if (run < p) target_->ReceiveRange(run, p);
        const std::uint8_t decoded = HexPair(p[1], p[2]);
        target_->ReceiveRange(&decoded, &decoded + 1);
        p += 3;
        run = p;
      } else {
        // '=' not starting an escape is ordinary, and so is "=X" without a
        // second digit; the byte after them is looked at normally.
        p += IsHex(p[1]) ? 2 : 1;
      }
    } else {
      ++p;
    }
  }
  if (run < p) target_->ReceiveRange(run, p);
}

void QDecodingDataMaker::End() {
  if (heldCount_ > 0) target_->ReceiveRange(held_, held_ + heldCount_);
  heldCount_ = 0;
  target_->End();
}

// --- TextHeaderDecoder

void TextHeaderDecoder::Begin() {
  run_ = nullptr;
  heldCount_ = 0;
  state_ = State::PlainText;
  target_->Begin();
}

void TextHeaderDecoder::Write(const std::uint8_t* begin, const std::uint8_t* end) {
  if (!(begin < end)) return;
  if (run_ == nullptr) {
    run_ = &target_->DefaultText();
    run_->Begin();
  }
  run_->ReceiveRange(begin, end);
}

void TextHeaderDecoder::WriteHeld() {
  const std::uint32_t n = heldCount_;
  heldCount_ = 0;
  Write(held_, held_ + n);
}

void TextHeaderDecoder::CloseRun() {
  if (run_ == nullptr) return;
  DataReceiver* run = run_;
  run_ = nullptr;
  run->End();
}

void TextHeaderDecoder::StartWord() {
  const std::uint32_t n = heldCount_;
  // The head must be "=?" name "?" X "?" with exactly one byte X.
  if (n <= 4 || held_[n - 3] != '?') throw UnknownTransferEncodingTag();
  const std::uint8_t letter = held_[n - 2];
  const bool base64 = letter == 'B' || letter == 'b';
  if (!base64 && letter != 'Q' && letter != 'q') throw UnknownTransferEncodingTag();
  DataReceiver& decoded = target_->CharsetText(ByteRange(held_ + 2, held_ + n - 3));
  if (base64) {
    base64_.SetTarget(decoded);
    lines_.SetTarget(base64_);
    run_ = &lines_;
  } else {
    q_.SetTarget(decoded);
    run_ = &q_;
  }
}

void TextHeaderDecoder::EndHead() {
  // What came before the head is a run of its own.
  CloseRun();
  try {
    StartWord();
  } catch (const UnknownTransferEncodingTag&) {
    WriteHeld();
    state_ = State::PlainText;
    return;
  }
  heldCount_ = 0;
  state_ = State::EncodedText;
  run_->Begin();
}

void TextHeaderDecoder::EndWord() {
  // The held '?' of "?=" is not encoded text.
  heldCount_ = 0;
  CloseRun();
  state_ = State::AfterWord;
}

void TextHeaderDecoder::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint8_t* p = begin;
  // Bytes from here to p go straight to the open run: plain text in
  // PlainText, encoded text in EncodedText.
  const std::uint8_t* direct = begin;
  while (p < end) {
    const std::uint8_t b = *p;
    switch (state_) {
      case State::PlainText:
      case State::EncodedText: {
        const std::uint8_t opener = state_ == State::PlainText ? '=' : '?';
        if (b != opener) {
          ++p;
          break;
        }
        Write(direct, p);
        direct = ++p;
        Hold(b);
        state_ = state_ == State::PlainText ? State::EqualsSeen : State::QuestionSeen;
        break;
      }
      case State::EqualsSeen:
        if (b == '?') {
          Hold(b);
          state_ = State::CharsetName;
          direct = ++p;
        } else if (b == '=') {
          // The earlier '=' was plain text; this one may start a word.
          WriteHeld();
          Hold(b);
          direct = ++p;
        } else {
          WriteHeld();
          state_ = State::PlainText;  // the byte itself is plain text
        }
        break;
      case State::CharsetName:
        Hold(b);
        direct = ++p;
        if (b == '?') {
          state_ = State::EncodingLetter;
        } else if (heldCount_ > kMaxNameHold) {
          WriteHeld();
          state_ = State::PlainText;
        }
        break;
      case State::EncodingLetter:
        Hold(b);
        direct = ++p;
        if (b == '?') {
          EndHead();
          direct = p;
        } else if (heldCount_ == HoldCapacity) {
          WriteHeld();
          state_ = State::PlainText;
        }
        break;
      case State::QuestionSeen:
        if (b == '=') {
          direct = ++p;
          EndWord();
        } else if (b == '?') {
          // The earlier '?' was encoded text; this one may end the word.
          WriteHeld();
          Hold(b);
          direct = ++p;
        } else {
          WriteHeld();
          state_ = State::EncodedText;
        }
        break;
      case State::AfterWord:
        if (b == ' ' || b == '\t') {
          if (heldCount_ == kMaxHeldBlanks) {
            // Blanks past what is held back are plain text.
            Write(held_, held_ + 1);
            for (std::uint32_t i = 1; i < heldCount_; ++i) held_[i - 1] = held_[i];
            --heldCount_;
          }
          Hold(b);
          direct = ++p;
        } else if (b == '=') {
          Hold(b);
          state_ = State::AfterWordEquals;
          direct = ++p;
        } else {
          WriteHeld();
          state_ = State::PlainText;
        }
        break;
      case State::AfterWordEquals:
        if (b == '?') {
          // Another word follows: the blanks between the two are dropped.
          heldCount_ = 0;
          Hold('=');
          Hold('?');
          state_ = State::CharsetName;
          direct = ++p;
        } else {
          // Blanks and '=' are plain text; this byte is looked at afresh.
          WriteHeld();
          state_ = State::PlainText;
        }
        break;
    }
  }
  Write(direct, p);
}

void TextHeaderDecoder::End() {
  WriteHeld();
  CloseRun();
  state_ = State::PlainText;
  target_->End();
}
