/*
 * Tests cutting a multipart body at its boundary lines and writing bodies that can be cut back
 * into the same parts. On the reading side, LineMaker feeds a MultipartSplitter or MultipartMaker,
 * which hands the lines of each part, with offsets into the whole body, to a receiver that logs
 * them. On the writing side, MultipartWriter passes lines through a LineFlattener into a string
 * and refuses text that would break the framing. The last test runs a written body through the
 * splitter.
 */
#include "formats/mime/Multipart.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/MIMETestSupport.h"
#include "foundation/streams/LineFraming.h"

namespace {

using mimetest::LineLog;

ByteRange B(std::string_view s) { return ByteRange(s); }

std::string Split(const std::string& boundary, const std::vector<std::string>& blocks) {
  LineLog parts;
  MultipartSplitter splitter(parts, B(boundary));
  LineMaker lines(splitter);
  mimetest::Feed(lines, blocks);
  return parts.Result();
}

// Records parts as P(offset) ... /P(offset) around the part's own lines.
class PartLog : public MultipartReceiver {
 public:
  void Begin(std::uint64_t o) override { lines.log += "M(" + std::to_string(o) + ")"; }
  LineReceiver& Part(std::uint64_t o) override {
    lines.log += "P(" + std::to_string(o) + ")";
    // All parts share this one line log, so their lines appear between the P and /P marks in the
    // order of the calls.
    return lines;
  }
  void PartEnd(std::uint64_t o) override { lines.log += "/P(" + std::to_string(o) + ")"; }
  void End(std::uint64_t o) override { lines.log += "E(" + std::to_string(o) + ")"; }
  LineLog lines;
};

std::string Make(const std::string& boundary, const std::vector<std::string>& blocks) {
  PartLog parts;
  MultipartMaker maker;
  // Load must come first, as it gives the maker its receiver and boundary; its result is what
  // LineMaker writes to.
  LineMaker lines(maker.Load(parts, B(boundary)));
  mimetest::Feed(lines, blocks);
  return parts.lines.Result();
}

// Offsets used below: the first part covers 15 to 18 and the second 25 to 28. The CR LF after
// "one", at 18 to 20, belongs to the boundary line and not to the part.
const std::string kBody = "preamble\r\n--b\r\none\r\n--b\r\ntwo\r\n--b--\r\nepilogue\r\n";

TEST(Multipart, SplitsPartsWithExactOffsetsWhateverTheBlocks) {
  // A boundary matches as the start of a line, so "--bx" and "--b-" separate parts too, whereas
  // "--b--" closes the body and later boundary lines are ignored. A part cut off by the end of
  // input keeps its last break: "open part" ends at 13, its break at 14. A final "--b" without a
  // following line opens an empty part at 12.
  struct Case {
    const char* body;
    const char* parts;
  } cases[] = {
      {kBody.c_str(), "B(15)T(one)Z(18)B(25)T(two)Z(28)"},
      {"--b   \nx\n--bx\ny\n--b-\nz\n--b--\n", "B(7)T(x)Z(8)B(14)T(y)Z(15)B(21)T(z)Z(22)"},
      {"--b\r--a\r-\r--\r--b--", "B(4)T(--a)L(7,8)T(-)L(9,10)T(--)Z(12)"},
      {"--b\n\n\nx\n\n--b--", "B(4)L(4,5)L(5,6)T(x)L(7,8)Z(8)"},
      {"--b\na\r\nb\n--b", "B(4)T(a)L(5,7)T(b)Z(8)B(12)Z(12)"},
      {"--b\nx\n--b--\n--b\ny\n", "B(4)T(x)Z(5)"},
      {"--b\nopen part\n", "B(4)T(open part)L(13,14)Z(14)"},
      {"no boundary at all\n--c\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    mimetest::ForEveryCut(c.body, [](const std::vector<std::string>& b) { return Split("b", b); }, c.parts);
  }
}

TEST(Multipart, MakerReportsPartsToItsReceiver) {
  // The closing offset 47 is the length of the whole body, epilogue included, though neither
  // preamble nor epilogue is logged.
  mimetest::ForEveryCut(kBody, [](const std::vector<std::string>& b) { return Make("b", b); },
                        "M(0)P(15)B(15)T(one)Z(18)/P(18)P(25)B(25)T(two)Z(28)/P(28)E(47)");
  mimetest::ForEveryCut("x\n--b\ny", [](const std::vector<std::string>& b) { return Make("b", b); },
                        "M(0)P(6)B(6)T(y)Z(7)/P(7)E(7)");
}

TEST(Multipart, WithoutABoundaryEveryDoubleDashLineIsOne) {
  EXPECT_EQ(Split("", {"--\nx\n--anything\ny\n----\nz"}), "B(3)T(x)Z(4)B(16)T(y)Z(17)");
}

TEST(Multipart, SignatureRemoverPassesOnlyTheFirstPart) {
  LineLog content;
  SignatureRemover remover(content);
  MultipartSplitter splitter(remover, B("b"));
  LineMaker lines(splitter);
  lines.ReceiveAll(kBody);
  EXPECT_EQ(content.Result(), "B(15)T(one)Z(18)");
  EXPECT_EQ(remover.FirstPartStart(), 15u);
  EXPECT_EQ(remover.FirstPartEnd(), 18u);

  LineLog again;
  SignatureRemover second(again);
  MultipartSplitter splitter2(second, B("b"));
  LineMaker lines2(splitter2);
  lines2.Begin();
  // The second boundary line starts at 20, so 23 stops inside it, before its CR LF.
  lines2.ReceiveRange(mimetest::Bytes(kBody), mimetest::Bytes(kBody) + 23);  // through "--b" of the second boundary
  // Called before the second part begins at 25, Rearm lets that part through as well; without it
  // only the first would pass.
  second.Rearm();
  lines2.ReceiveRange(mimetest::Bytes(kBody) + 23, mimetest::Bytes(kBody) + kBody.size());
  lines2.End();
  EXPECT_EQ(again.Result(), "B(15)T(one)Z(18)B(25)T(two)Z(28)");
}

// A writer aimed at a CR LF flattener into a string.
struct WrittenBody {
  WrittenBody() { writer.SetTarget(lines); }
  void Aim() { writer.SetTarget(lines); }
  // Breaks go between lines and not after the last one; finalBreak adds one there, which gives the
  // part an empty last line.
  void Part(const std::vector<std::string>& partLines, bool finalBreak = false) {
    LineReceiver& part = writer.Part(0);
    part.Begin(0);
    for (std::size_t i = 0; i < partLines.size(); ++i) {
      if (i > 0) part.LineEnd(0, 0);
      part.LineText(mimetest::Bytes(partLines[i]), mimetest::Bytes(partLines[i]) + partLines[i].size());
    }
    if (finalBreak) part.LineEnd(0, 0);
    part.End(0);
    writer.PartEnd(0);
  }
  // The order of these members matters: sink points to text and lines writes to sink.
  std::string text;
  StringReceiver sink{&text};
  LineFlattener lines{CRLFText.Begin(), CRLFText.End(), sink};
  MultipartWriter writer;
};

TEST(Multipart, WriterWritesBoundaryLinesAroundEachPart) {
  WrittenBody out;
  out.writer.SetBoundary(MakeRef("B"));
  out.Aim();
  out.writer.Begin(0);
  out.Part({"a"});
  // "--" and "-B" are allowed as lines because neither starts with the full "--B".
  out.Part({"b", "--", "-B"}, true);
  out.writer.End(0);
  EXPECT_EQ(out.text, "\r\n--B\r\na\r\n--B\r\nb\r\n--\r\n-B\r\n\r\n--B--\r\n");
}

TEST(Multipart, WriterRefusesPartsThatWouldSplitDifferently) {
  WrittenBody out;
  out.writer.SetBoundary(MakeRef("B"));
  out.Aim();
  out.writer.Begin(0);
  EXPECT_THROW(out.Part({"x", "--B"}), PartContainsPartBoundary);
  // After the refusal the writer no longer offers "B" but a newly made boundary of 32 characters.
  const std::string fresh(AsStringView(out.writer.Boundary()));
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_EQ(fresh.find_first_not_of(MultipartWriter::Alphabet), std::string::npos);

  WrittenBody broken;
  broken.writer.Begin(0);
  LineReceiver& part = broken.writer.Part(0);
  part.Begin(0);
  // LineText takes the text of a single line; breaks have to be sent through LineEnd, so an
  // embedded one is refused.
  EXPECT_THROW(part.LineText(mimetest::Bytes("a\nb"), mimetest::Bytes("a\nb") + 3), LineContainsLineBreak);
}

TEST(Multipart, BoundariesAreCheckedAndMade) {
  MultipartWriter writer;
  const std::string allowed = "09azAZ '()+_,-./:=?";
  // Pads to 70 characters, the longest text accepted; one more x is refused below. The blank
  // inside is fine, but a blank at the end is not.
  const std::string seventy = allowed + std::string(70 - allowed.size(), 'x');
  writer.SetBoundary(MakeRef(seventy));
  EXPECT_EQ(AsStringView(writer.Boundary()), seventy);
  for (const std::string& bad : {seventy + "x", std::string("ends in space "), std::string("at@sign"),
                                 std::string(""), std::string("tab\tinside")}) {
    EXPECT_THROW(writer.SetBoundary(MakeRef(bad)), BadMultipartBoundary) << bad;
    EXPECT_EQ(AsStringView(writer.Boundary()), seventy);  // a refused text changes nothing
  }

  std::set<std::string> made;
  // Each writer is new and makes its own boundary; a repeated one would leave fewer than 50
  // entries in the set.
  for (int i = 0; i < 50; ++i) {
    MultipartWriter fresh;
    const std::string b(AsStringView(fresh.Boundary()));
    EXPECT_EQ(b.size(), 32u);
    EXPECT_EQ(b.find_first_not_of(MultipartWriter::Alphabet), std::string::npos) << b;
    EXPECT_EQ(b.find('-'), std::string::npos);
    made.insert(b);
  }
  EXPECT_EQ(made.size(), 50u);

  const UStringRef<UTF8> prefix = MakeRef("relay");
  writer.MakeBoundary(&prefix, true);
  // The prefix "relay", one blank and 32 made characters give 38.
  EXPECT_EQ(writer.Boundary().Length(), 5u + 1 + 32);
  EXPECT_TRUE(writer.Boundary().BeginsWith(MakeRef("relay ")));
  // 38 + 1 + 32 is 71, one over the limit of 70. The prefix of 80 below fails with a different
  // class, DataOverflow.
  const std::string longPrefix(38, 'p');
  const UStringRef<UTF8> tooLong = MakeRef(longPrefix);
  EXPECT_THROW(writer.MakeBoundary(&tooLong, true), BadMultipartBoundary);
  const std::string fullPrefix(80, 'p');
  const UStringRef<UTF8> full = MakeRef(fullPrefix);
  EXPECT_THROW(writer.MakeBoundary(&full, true), DataOverflow);
  EXPECT_THROW(writer.MakeBoundary(nullptr, false), BadMultipartBoundary);
}

TEST(Multipart, WrittenBodiesSplitBackIntoTheSameParts) {
  // The data comes close to the framing: a line starting with two hyphens, a part with one empty
  // line, and lines of hyphens alone. No boundary is set, so the writer makes its own.
  const std::vector<std::vector<std::string>> parts = {
      {"Content-Type: text/plain", "", "hello", "--not the boundary"}, {""}, {"-", "--", "x"}};
  WrittenBody out;
  out.writer.Begin(0);
  for (const auto& p : parts) out.Part(p);
  out.writer.End(0);

  // Each part read back is its lines joined by CR LF.
  class Joined : public LineReceiver {
   public:
    // Opens a new string for each part, so back() in the other two methods refers to the current
    // one.
    void Begin(std::uint64_t) override { parts.emplace_back(); }
    void LineText(const std::uint8_t* b, const std::uint8_t* e) override { parts.back() += mimetest::Text(b, e); }
    void LineEnd(std::uint64_t, std::uint64_t) override { parts.back() += "\r\n"; }
    std::vector<std::string> parts;
  } joined;
  // The range points at the boundary held by out.writer, so that must stay unchanged while the
  // splitter is in use.
  MultipartSplitter splitter(joined, ByteRange(out.writer.Boundary().Begin(), out.writer.Boundary().End()));
  LineMaker lines(splitter);
  lines.ReceiveAll(out.text);
  ASSERT_EQ(joined.parts.size(), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string expected;
    // No CR LF is expected after the last line, since the break before a boundary line is not part
    // of the content.
    for (std::size_t j = 0; j < parts[i].size(); ++j) expected += (j ? "\r\n" : "") + parts[i][j];
    EXPECT_EQ(joined.parts[i], expected);
  }
}

}  // namespace
