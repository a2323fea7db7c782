#include "formats/mime/EncodedWords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/MIMETestSupport.h"

namespace {

// Writes the runs as text: D[bytes] for a default run, C(name)[bytes] for a
// labelled one, inside < and > for Begin and End.
class RunLog : public CharsetRunReceiver {
 public:
  void Begin() override { log += "<"; }
  DataReceiver& DefaultText() override {
    log += "D";
    return run_;
  }
  DataReceiver& CharsetText(ByteRange name) override {
    log += "C(" + mimetest::Text(name.begin, name.end) + ")";
    return run_;
  }
  void End() override { log += ">"; }
  std::string log;

 private:
  class Run : public DataReceiver {
   public:
    explicit Run(std::string& log) : log_(&log) {}
    void Begin() override { *log_ += "["; }
    void ReceiveRange(const std::uint8_t* b, const std::uint8_t* e) override { *log_ += mimetest::Text(b, e); }
    void End() override { *log_ += "]"; }

   private:
    std::string* log_;
  } run_{log};
};

std::string Runs(const std::vector<std::string>& blocks) {
  RunLog log;
  TextHeaderDecoder decoder;
  decoder.SetTarget(log);
  mimetest::Feed(decoder, blocks);
  return log.log;
}

TEST(EncodedWords, DecodeIntoLabelledRunsWhateverTheCuts) {
  const std::string name80(80, 'n'), name81(81, 'n');
  struct Case {
    std::string value;
    std::string runs;
  } cases[] = {
      {"=?ISO-8859-1?Q?Caf=E9?=", "<C(ISO-8859-1)[Caf\xe9]>"},
      {"=?UTF-8?B?w6k=?=", "<C(UTF-8)[\xc3\xa9]>"},
      {"=?utf-8?b?w6k=?=", "<C(utf-8)[\xc3\xa9]>"},
      {"=?a?Q?x?= \t =?b?q?y?=", "<C(a)[x]C(b)[y]>"},
      {"=?a?Q?x?= plain", "<C(a)[x]D[ plain]>"},
      {"text =?cs?Q?w?= end ", "<D[text ]C(cs)[w]D[ end ]>"},
      {"=?cs?BB?x?=", "<D[=?cs?BB?x?=]>"},
      {"pre=?cs?X?mid", "<D[pre]D[=?cs?X?mid]>"},
      {"=?" + name80 + "?Q?x?=", "<C(" + name80 + ")[x]>"},
      {"=?" + name81 + "?Q?x?=", "<D[=?" + name81 + "?Q?x?=]>"},
      {"a==?cs?Q?x?=", "<D[a=]C(cs)[x]>"},
      {"=?cs?Q?a?b?=", "<C(cs)[a?b]>"},
      {"=?cs?Q?a?" "?=", "<C(cs)[a?]>"},  // (split: "??=" is a trigraph)
      {"=?cs?Q?a_b=3D?=", "<C(cs)[a b=]>"},
      {"=?cs?Q?=4G_=3d=?=", "<C(cs)[=4G ==]>"},
      {"=?cs?Q?abc", "<C(cs)[abc]>"},
      {"=?cs?Q?abc?", "<C(cs)[abc?]>"},
      {"=?cs?Q", "<D[=?cs?Q]>"},
      {"=??Q?x?=", "<C()[x]>"},
      {"=?a?Q?x?= =x", "<C(a)[x]D[ =x]>"},
      {"=?a?Q?x?= ==?b?Q?y?=", "<C(a)[x]D[ =]C(b)[y]>"},
      {"=?a?Q?x?=  ", "<C(a)[x]D[  ]>"},
      {"=?a?B?YW Jj?=", "<C(a)[abc]>"},
      {"", "<>"},
  };
  for (const Case& c : cases) mimetest::ForEveryCut(c.value, Runs, c.runs);
}

TEST(EncodedWords, BlanksBeyondTheHoldAreWrittenAsPlainText) {
  const std::string blanks(90, ' ');
  EXPECT_EQ(Runs({"=?a?Q?x?=" + blanks + "=?b?Q?y?="}), "<C(a)[x]D[      ]C(b)[y]>");
  EXPECT_EQ(Runs({"=?a?Q?x?=" + std::string(84, ' ') + "=?b?Q?y?="}), "<C(a)[x]C(b)[y]>");
}

TEST(EncodedWords, QDecoderStreamsAcrossPieces) {
  struct Case {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"a_b=3D=3d", "[a b==]"}, {"=G1=4G=", "[=G1=4G=]"}, {"==41", "[=A]"}, {"=4=41", "[=4A]"}, {"", "[]"},
  };
  for (const Case& c : cases) {
    mimetest::ForEveryCut(
        c.text,
        [](const std::vector<std::string>& blocks) {
          mimetest::DataLog log;
          QDecodingDataMaker q(log);
          mimetest::Feed(q, blocks);
          return log.log;
        },
        c.decoded);
  }
}

}  // namespace
