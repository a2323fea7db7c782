/*
 * Moves bytes between DataReader and DataReceiver objects and OpenSSL BIOs and checks what
 * arrives. Data goes from a reader through one BIO into a buffer, then through a second BIO into a
 * receiver that records it. The small stream classes can throw, which shows how a C++ exception
 * becomes -1 at the library's C interface, while the wrappers ReadBIO and WriteBIO report failure
 * with exceptions of their own. The last test takes a chain of two streams apart.
 */
#include "crypto/setup/BIO.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>

#include <string>

#include "crypto/x509/Keys.h"
#include "support/MemoryStreams.h"

namespace {

using testsupport::BytesOf;
using testsupport::MemoryReader;

// Steps through the alphabet by 7, giving "ahovc..."; 7 and 26 share no factor, so the text
// repeats only after 26 letters and neighbours always differ.
std::string Pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i * 7) % 26));
  return s;
}

// Takes whatever is written and fails when asked to.
class RecordingReceiver : public DataReceiver {
 public:
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    // Throws before the append, so a refused write leaves no trace in text.
    if (fail) throw DataOverflow();
    text.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    ++calls;
  }
  std::string text;
  int calls = 0;
  bool fail = false;
};

class ThrowingReader : public DataReader {
 public:
  // Never at the end, so a failing read can't be taken for the normal end of the data.
  bool AtEnd() override { return false; }
  void Read(ByteCursor&) override { throw DataOverflow(); }
};

TEST(BIO, ReaderAndWriterAdaptersMoveBytesAtAnyBlockSize) {
  const std::string data = Pattern(10000);
  for (const std::size_t readerStep : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, SIZE_MAX}) {
    for (const std::size_t block : {std::size_t{1}, std::size_t{13}, std::size_t{65536}}) {
      MemoryReader reader(data, readerStep);
      BIOPtr in = NewDataReaderBIO(reader);
      RecordingReceiver receiver;
      BIOPtr out = NewDataWriterBIO(receiver);
      std::string buffer(block, '\0');
      while (BIO_eof(in.get()) == 0) {
        auto* b = reinterpret_cast<std::uint8_t*>(buffer.data());
        ByteCursor cursor(b, b + block);
        ReadBIO(in.get(), cursor);
        // Writes only what the read delivered. With a block of 65536 the 10000 bytes can't fill
        // the buffer, so the range stops at cursor.current and not at the end of the block.
        WriteBIO(out.get(), cursor.begin, cursor.current);
      }
      FlushBIO(out.get());
      EXPECT_EQ(receiver.text, data) << readerStep << " " << block;
      EXPECT_EQ(BIO_pending(in.get()), 0);
      // At the end a read gives nothing, which ReadBIO reports.
      std::uint8_t one[1];
      ByteCursor cursor(one, one + 1);
      EXPECT_THROW(ReadBIO(in.get(), cursor), BIOReadFailed);
    }
  }
}

TEST(BIO, StreamFailuresStayOnTheLibrarySide) {
  ERR_clear_error();
  RecordingReceiver receiver;
  receiver.fail = true;
  BIOPtr out = NewDataWriterBIO(receiver);
  EXPECT_EQ(BIO_write(out.get(), "abc", 3), -1);
  EXPECT_EQ(BIO_puts(out.get(), "abc"), -1);
  EXPECT_THROW(WriteBIO(out.get(), BytesOf("abc"), BytesOf("abc") + 3), BIOWriteFailed);
  receiver.fail = false;
  EXPECT_EQ(BIO_puts(out.get(), "line\n"), 5);
  // Exactly one line: the three refused writes of "abc" left nothing behind to be sent later.
  EXPECT_EQ(receiver.text, "line\n");
  EXPECT_EQ(BIO_ctrl(out.get(), BIO_CTRL_RESET, 0, nullptr), 0);

  ThrowingReader broken;
  BIOPtr in = NewDataReaderBIO(broken);
  char buffer[8];
  EXPECT_EQ(BIO_read(in.get(), buffer, sizeof buffer), -1);
  // A failed read must not look like the end of the stream.
  EXPECT_EQ(BIO_eof(in.get()), 0);
  ERR_clear_error();
}

TEST(BIO, SingleCallsAndMemoryStreams) {
  // Nothing to write and nothing to read into: no library call, no failure.
  EXPECT_NO_THROW(WriteBIO(nullptr, BytesOf("x"), BytesOf("x")));
  ByteCursor full;
  EXPECT_NO_THROW(ReadBIO(nullptr, full));

  BIOPtr empty = NewMemoryReadingBIO(ByteRange());
  std::uint8_t byte[1];
  ByteCursor cursor(byte, byte + 1);
  EXPECT_THROW(ReadBIO(empty.get(), cursor), BIOReadFailed);

  const std::string text = "hello";
  BIOPtr memory = NewMemoryReadingBIO(ByteRange(std::string_view(text)));
  std::uint8_t five[5];
  ByteCursor all(five, five + 5);
  ReadBIO(memory.get(), all);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(five), all.Used()), "hello");
  EXPECT_THROW(WriteBIO(memory.get(), BytesOf("x"), BytesOf("x") + 1), BIOWriteFailed) << "read-only";
  ERR_clear_error();
}

TEST(BIO, PopDetachesTheFirstStreamAndLeavesTheRest) {
  RecordingReceiver receiver;
  BIOChainPtr chain(NewBIO(BIO_f_base64()).release());
  PushBIO(chain.get(), NewDataWriterBIO(receiver));

  // PopBIO changes the holder passed in: the first stream is returned and chain keeps the rest,
  // here the writer.
  BIOChainPtr filter = PopBIO(chain);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(BIO_method_type(filter.get()), BIO_TYPE_BASE64);
  EXPECT_EQ(BIO_next(filter.get()), nullptr) << "the popped stream stands alone";
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(BIO_next(chain.get()), nullptr);
  // What is left is the writer alone: bytes reach the receiver unencoded.
  WriteBIO(chain.get(), BytesOf("abc"), BytesOf("abc") + 3);
  // Through the base64 filter it would have been "YWJj".
  EXPECT_EQ(receiver.text, "abc");

  BIOChainPtr last = PopBIO(chain);
  EXPECT_NE(last, nullptr);
  EXPECT_EQ(chain, nullptr) << "popping the only stream empties the holder";
  EXPECT_EQ(PopBIO(chain), nullptr);
}

}  // namespace
