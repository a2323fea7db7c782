#include "sites/archives/CompressedFiles.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "platform/locations/FileLocation.h"
#include "settings/ConstDataReader.h"
#include "support/ScrambledBytes.h"
#include "support/TestSupport.h"

namespace {

// Begin/End and every piece a receiver gets.
struct Recorder : DataReceiver {
  int begins = 0;
  int ends = 0;
  std::vector<std::size_t> pieces;
  std::string bytes;
  void Begin() override { ++begins; }
  void ReceiveRange(const std::uint8_t* b, const std::uint8_t* e) override {
    if (b == e) return;
    pieces.push_back(static_cast<std::size_t>(e - b));
    bytes.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
  }
  void End() override { ++ends; }
};

std::string Compress(const std::string& content) {
  std::string out;
  StringReceiver sink(&out);
  CompressedFileWriter writer;
  writer.SetOutput(sink);
  writer.ReceiveAll(content);
  return out;
}

// The content of a stream in the format, read through the reader.
std::string Expand(const std::string& stream) {
  ConstDataReader source(ByteRange(stream.data(), stream.data() + stream.size()));
  CompressedFileReader reader(source);
  std::string content;
  std::uint8_t buffer[4096];
  while (reader.HasData()) {
    ByteCursor cursor(buffer, buffer + sizeof buffer);
    reader.Read(cursor);
    content.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(cursor.current - buffer));
  }
  return content;
}

std::string Content(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>('a' + (i * 7 + i / 13) % 26));
  return text;
}

FileLocation At(const std::string& path) { return FileLocation::FromLocalPath(path.c_str()); }

TEST(CompressedFiles, WriterFormatAndFileCRC) {
  const std::string content = Content(5000);
  const std::string stream = Compress(content);
  ASSERT_GT(stream.size(), 12u);
  EXPECT_EQ(stream.substr(0, 8), std::string("##SC001\0", 8));
  EXPECT_EQ(stream.substr(8, 4), std::string(4, '\0'));  // no file: no CRC
  // The rest is one zlib stream of the content.
  std::vector<std::uint8_t> inflated(content.size());
  uLongf length = inflated.size();
  ASSERT_EQ(uncompress(inflated.data(), &length, reinterpret_cast<const Bytef*>(stream.data()) + 12,
                       stream.size() - 12),
            Z_OK);
  EXPECT_EQ(std::string(inflated.begin(), inflated.begin() + length), content);

  // Written into a file, the CRC-32/BZIP2 of the content is filled in
  // ("123456789" checks as 0xFC891918).
  testsupport::ScratchDirectory dir;
  testsupport::WriteFileBytes(dir / "plain", "123456789");
  CompressFile(At(dir / "plain"), At(dir / "packed"));
  const std::string packed = testsupport::ReadFileBytes(dir / "packed");
  EXPECT_EQ(packed.substr(8, 4), std::string("\xFC\x89\x19\x18", 4));
  DecompressFile(At(dir / "packed"), At(dir / "back"));
  EXPECT_EQ(testsupport::ReadFileBytes(dir / "back"), "123456789");
}

// An archive of small files as the archive writer sends it: a short header,
// then one file's content, piece after piece.
std::vector<std::string> ManySmall(const std::string& content, std::size_t size) {
  std::vector<std::string> calls;
  for (std::size_t at = 0; at < content.size(); at += size) {
    calls.push_back("_\x0a" + std::to_string(at) + std::string(1, '\0'));
    calls.push_back(content.substr(at, size));
  }
  return calls;
}

// Fast effort, switched on once the stream has begun (as an archive writer
// does): content that looks incompressible is stored, the rest compressed,
// the level changing between and within the calls. Whatever the mix, the
// stream reads back as the content, and compressible content after stored
// content still shrinks.
TEST(CompressedFiles, FastEffortStoresScrambledContentAndCompressesTheRest) {
  const std::string text = Content(200000);
  const std::string scrambled = testsupport::ScrambledBytes(300000, 7);
  struct Case {
    const char* what;
    std::vector<std::string> calls;
    std::size_t most;  // the stream's size may not exceed it
  };
  const Case cases[] = {
      {"text", {text}, text.size() / 4},
      {"scrambled", {scrambled}, scrambled.size() + scrambled.size() / 100 + 64},
      {"scrambled, then text in the same call", {scrambled + text}, scrambled.size() + text.size() / 4},
      {"text, scrambled, text in archive-like calls",
       {"header a.txt", text, "header b.bin", scrambled, "header c.txt", text.substr(0, 1000), "end"},
       text.size() / 4 + scrambled.size() + scrambled.size() / 100 + 2000},
      {"pieces below the sampled size", {text.substr(0, 3000), scrambled.substr(0, 3000), text.substr(0, 100)}, 7000},
      {"many small scrambled files with headers", ManySmall(scrambled, 1747), scrambled.size() + scrambled.size() / 50 + 64},
      {"nothing", {}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string stream;
    StringReceiver sink(&stream);
    CompressedFileWriter writer;
    writer.SetOutput(sink);
    writer.Begin();
    writer.SetEffort(CompressedFileWriter::Effort::Fast);
    std::string content;
    for (const std::string& call : c.calls) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(call.data());
      writer.ReceiveRange(b, b + call.size());
      content += call;
    }
    writer.End();
    EXPECT_LE(stream.size(), c.most);
    EXPECT_TRUE(Expand(stream) == content);
  }
}

// Content the fast effort holds back to choose a level for a whole piece
// belongs before what follows a switch back to the default effort.
TEST(CompressedFiles, EffortSwitchedBackKeepsTheOrderOfTheContent) {
  const std::string scrambled = testsupport::ScrambledBytes(5000, 3);
  const std::string text = Content(3000);
  std::string stream;
  StringReceiver sink(&stream);
  CompressedFileWriter writer;
  writer.SetOutput(sink);
  writer.Begin();
  writer.SetEffort(CompressedFileWriter::Effort::Fast);
  const auto send = [&writer](const std::string& bytes) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    writer.ReceiveRange(b, b + bytes.size());
  };
  send(scrambled);
  writer.SetEffort(CompressedFileWriter::Effort::Default);
  send(text);
  writer.SetEffort(CompressedFileWriter::Effort::Fast);
  send(scrambled.substr(0, 100));
  writer.End();
  EXPECT_TRUE(Expand(stream) == scrambled + text + scrambled.substr(0, 100));
}

TEST(CompressedFiles, ReadingInChunksOfAtMost2048) {
  testsupport::ScratchDirectory dir;
  testsupport::WriteFileBytes(dir / "big", Compress(Content(5000)));
  Recorder big;
  ReadCompressedFile(At(dir / "big"), big);
  EXPECT_EQ(big.begins, 1);
  EXPECT_EQ(big.ends, 1);
  EXPECT_EQ(big.bytes, Content(5000));
  for (std::size_t piece : big.pieces) EXPECT_LE(piece, 2048u);

  testsupport::WriteFileBytes(dir / "empty", Compress(""));
  Recorder empty;
  ReadCompressedFile(At(dir / "empty"), empty);
  EXPECT_EQ(empty.begins, 1);
  EXPECT_EQ(empty.ends, 1);
  EXPECT_TRUE(empty.pieces.empty());
}

TEST(CompressedFiles, BadStreamsAreRefused) {
  const std::string good = Compress(Content(3000));
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string damaged = good;
  damaged[20] = static_cast<char>(damaged[20] ^ 0x55);
  const Case cases[] = {
      {"another format", "##SC002" + good.substr(7)},
      {"cut short", good.substr(0, good.size() - 10)},
      {"damaged", damaged},
      {"header only, cut", good.substr(0, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(Expand(c.bytes), DebuggableException);
  }
}

TEST(CompressedFiles, UntrustedByteLimit) {
  const std::string stream = Compress(std::string(100000, 'z'));
  ConstDataReader source(ByteRange(stream.data(), stream.data() + stream.size()));
  CompressedFileReader reader(source);
  reader.SetUntrustedByteLimit(10000);
  std::uint8_t buffer[4096];
  EXPECT_THROW(
      {
        while (reader.HasData()) {
          ByteCursor cursor(buffer, buffer + sizeof buffer);
          reader.Read(cursor);
        }
      },
      UntrustedByteLimitExceeded);
}

TEST(CompressedFiles, RemoverPassesPlainAndExpandsCompressed) {
  const std::string content = Content(7000);
  const std::string packed = Compress(content);
  for (const std::string& input : {content, packed, std::string("short"), std::string()}) {
    SCOPED_TRACE(input.size());
    const std::string expected = input == packed ? content : input;
    // Fed whole and in small pieces.
    for (std::size_t piece : {input.size() + 1, std::size_t{5}}) {
      Recorder out;
      CompressionRemover remover(out);
      remover.Begin();
      for (std::size_t at = 0; at < input.size(); at += piece) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(input.data()) + at;
        remover.ReceiveRange(p, p + std::min(piece, input.size() - at));
      }
      remover.End();
      EXPECT_EQ(out.bytes, expected);
      EXPECT_EQ(out.begins, 1);
      EXPECT_EQ(out.ends, 1);
    }
  }
}

}  // namespace
