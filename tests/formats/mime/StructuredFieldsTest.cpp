/*
 * Feeds field values to a StructuredFieldMaker and compares the pieces it reports. PieceLog turns
 * each callback into a letter and brackets, so one parse becomes one string between '<' and '>'.
 * Pieces runs a single parse over a given list of blocks, and ForEveryCut gets it as a callback
 * because where the input is cut must not change the result.
 */
#include "formats/mime/StructuredFields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/MIMETestSupport.h"

namespace {

// Passed as the extra class, these bytes split atoms: "text/plain" gives A(text)D(/)A(plain),
// while with nullptr it stays one atom.
constexpr Ascii::CharacterClass kSlashAndEquals = Ascii::CharacterClass::Of("/=");

// Writes every piece as text: A(atom) Q(quoted) C(comment) L(literal) D(byte).
class PieceLog : public StructuredFieldReceiver {
 public:
  explicit PieceLog(const Ascii::CharacterClass* extra) : StructuredFieldReceiver(extra) {}
  void Begin() override { log += "<"; }
  void Delimiter(std::uint8_t b) override { log += "D(" + std::string(1, static_cast<char>(b)) + ")"; }
  DataReceiver& Atom() override { return piece_.Start(log, 'A'); }
  DataReceiver& QuotedString() override { return piece_.Start(log, 'Q'); }
  DataReceiver& DomainLiteral() override { return piece_.Start(log, 'L'); }
  DataReceiver& Comment() override { return piece_.Start(log, 'C'); }
  void End() override { log += ">"; }
  std::string log;

 private:
  // One Piece object serves all four kinds, which works because pieces do not nest: inner
  // parentheses of a comment arrive as its text. Start must run before Begin, since log_ is null
  // until then.
  class Piece : public DataReceiver {
   public:
    Piece& Start(std::string& log, char kind) {
      log_ = &log;
      kind_ = kind;
      return *this;
    }
    void Begin() override { *log_ += std::string(1, kind_) + "("; }
    void ReceiveRange(const std::uint8_t* b, const std::uint8_t* e) override { *log_ += mimetest::Text(b, e); }
    void End() override { *log_ += ")"; }

   private:
    std::string* log_ = nullptr;
    char kind_ = '?';
  } piece_;
};

std::string Pieces(const std::vector<std::string>& blocks, const Ascii::CharacterClass* extra) {
  PieceLog log(extra);
  StructuredFieldMaker maker(log);
  mimetest::Feed(maker, blocks);
  return log.log;
}

TEST(StructuredFields, SplitsValuesIntoPiecesWhateverTheBlocks) {
  // In the comment row the quoted ')' loses its backslash and does not close the comment, while
  // the nested "(two)" keeps its parentheses. An unterminated quoted string or comment is ended by
  // the end of the input, without an error.
  struct Case {
    const char* value;
    bool slashAndEquals;
    const char* pieces;
  } cases[] = {
      {"text/plain; charset=\"us-ascii\"", true, "<A(text)D(/)A(plain)D(;)A(charset)D(=)Q(us-ascii)>"},
      {"text/plain; charset=us-ascii", false, "<A(text/plain)D(;)A(charset=us-ascii)>"},
      {" a (one (two) \\) three) b ", false, "<A(a)C(one (two) ) three)A(b)>"},
      {"\"a\\\"b\\\\c\"\t[dom\\]ain]", false, "<Q(a\"b\\c)L(dom]ain)>"},
      {"x@y.z<w>,v:u\\t]s", false, "<A(x)D(@)A(y)D(.)A(z)D(<)A(w)D(>)D(,)A(v)D(:)A(u)D(\\)A(t)D(])A(s)>"},
      {"caf\xc3\xa9\x7f", false, "<A(caf\xc3\xa9\x7f)>"},
      {"a \"unterminated", false, "<A(a)Q(unterminated)>"},
      {"(open (comment", false, "<C(open (comment)>"},
      {"", false, "<>"},
  };
  for (const Case& c : cases) {
    mimetest::ForEveryCut(
        c.value, [&](const std::vector<std::string>& b) { return Pieces(b, c.slashAndEquals ? &kSlashAndEquals : nullptr); },
        c.pieces);
  }
}

TEST(StructuredFields, ControlBytesStartNoPiece) {
  // 0x7F counts as an atom byte; the control bytes below 32 other than TAB
  // start no piece.
  for (const std::string value : {"a\x01", "a\r\nb", "\x7f\x1f"}) {
    PieceLog log(nullptr);
    StructuredFieldMaker maker(log);
    maker.Begin();
    // The exception comes before End, so the expected log has the atom's ')' but no closing '>'.
    // For "\x7f\x1f" the atom is the 0x7F byte and 0x1F is the one refused.
    EXPECT_THROW(maker.ReceiveRange(mimetest::Bytes(value), mimetest::Bytes(value) + value.size()), InvalidMIMEData);
    // The atom before the bad byte was delivered whole.
    EXPECT_EQ(log.log, "<A(" + value.substr(0, 1) + ")");
  }
}

}  // namespace
