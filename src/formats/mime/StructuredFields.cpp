/*
 * Runs a state machine over the bytes: Between picks a piece by its first byte, and the other
 * states pass runs of bytes to the DataReceiver in piece_ until the piece ends. State, escape flag
 * and comment depth are members, so a piece can continue in the next ReceiveRange call. The
 * receiver must be set before Begin.
 */
#include "formats/mime/StructuredFields.h"

void StructuredFieldMaker::Begin() {
  piece_ = &IgnoreDataReceiver::Instance();
  escapePending_ = false;
  commentDepth_ = 0;
  state_ = State::Between;
  receiver_->Begin();
}

void StructuredFieldMaker::StartPiece(DataReceiver& piece, State state) {
  piece_ = &piece;
  escapePending_ = false;
  state_ = state;
  piece_->Begin();
}

void StructuredFieldMaker::EndPiece() {
  // The state is cleared before End is sent, so a throw from there cannot lead to a second End for
  // the same piece.
  DataReceiver* piece = piece_;
  piece_ = &IgnoreDataReceiver::Instance();
  state_ = State::Between;
  piece->End();
}

void StructuredFieldMaker::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint8_t* p = begin;
  while (p < end) {
    switch (state_) {
      case State::Between: {
        const std::uint8_t b = *p;
        if (b == ' ' || b == '\t') {
          ++p;
        } else if (MIMECharacters::Delimiters.Contains(b) || receiver_->IsExtraDelimiter(b)) {
          ++p;
          receiver_->Delimiter(b);
        } else if (b == '(') {
          ++p;
          StartPiece(receiver_->Comment(), State::CommentText);
          commentDepth_ = 1;
        } else if (b == '[') {
          ++p;
          StartPiece(receiver_->DomainLiteral(), State::LiteralText);
        } else if (b == '"') {
          ++p;
          StartPiece(receiver_->QuotedString(), State::QuotedText);
        } else if (MIMECharacters::AtomBytes.Contains(b)) {
          // The byte is the atom's first; AtomText takes it.
          StartPiece(receiver_->Atom(), State::AtomText);
        } else {
          // CR and LF between pieces end up here too, so a folded value has to be unfolded first.
          throw InvalidMIMEData();
        }
        break;
      }
      case State::AtomText: {
        // Reaching the end of the block does not end the atom: te and xt in two calls make one
        // atom.
        const std::uint8_t* run = p;
        while (p < end && MIMECharacters::AtomBytes.Contains(*p) && !receiver_->IsExtraDelimiter(*p)) ++p;
        if (run < p) piece_->ReceiveRange(run, p);
        // The byte that ended the atom is looked at again between pieces.
        if (p < end) EndPiece();
        break;
      }
      case State::QuotedText:
      case State::LiteralText:
      case State::CommentText: {
        const std::uint8_t closing = state_ == State::QuotedText ? '"' : state_ == State::LiteralText ? ']' : ')';
        const std::uint8_t* run = p;
        bool closed = false;
        while (p < end) {
          const std::uint8_t b = *p;
          if (escapePending_) {
            // The byte after a backslash is taken as it is, whatever it is.
            escapePending_ = false;
            ++p;
            continue;
          }
          if (b == '\\') {
            if (run < p) piece_->ReceiveRange(run, p);
            // The next run starts at the escaped byte, so a\"b arrives as a and then "b, without
            // the backslash.
            run = ++p;
            escapePending_ = true;
            continue;
          }
          // For (a(b)c) the depth goes 1, 2, 1, 0, and the piece receives a(b)c, inner parentheses
          // included.
          if (state_ == State::CommentText && b == '(') {
            ++commentDepth_;
          } else if (b == closing && (state_ != State::CommentText || --commentDepth_ == 0)) {
            if (run < p) piece_->ReceiveRange(run, p);
            ++p;
            closed = true;
            break;
          }
          ++p;
        }
        if (closed) {
          EndPiece();
        } else if (run < p) {
          piece_->ReceiveRange(run, p);
        }
        break;
      }
    }
  }
}

void StructuredFieldMaker::End() {
  // An atom that runs to the end of the value gets its End here; between pieces this is the
  // ignoring receiver.
  DataReceiver* piece = piece_;
  piece_ = &IgnoreDataReceiver::Instance();
  state_ = State::Between;
  piece->End();
  receiver_->End();
}
