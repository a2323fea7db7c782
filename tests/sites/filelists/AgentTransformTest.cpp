/*
 * Checks that an agent transform is parsed from bytes, written back and run as streaming encode
 * and decode stages. Parsing works on a cursor that moves past the bytes it takes, so the tests
 * look at the cursor as well as at the result. The round trip needs OpenSSL set up first.
 */
#include "sites/filelists/AgentTransform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/setup/CryptoSetup.h"

namespace {

void EnsureCrypto() {
  // Once OpenSSL is up, a later call changes neither the environment nor the FIPS mode.
  if (IsOpenSSLInitialized()) return;
  ::setenv("VLT_LIBPATH", "/nonexistent/vlt-test-module-directory", 1);
  SetFIPSMode(FIPSMode::Off, false);
}

// The extra bytes count up from 1, so a field's first byte shows where it was cut.
std::string Bytes(std::initializer_list<int> values, std::size_t extra = 0) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  for (std::size_t i = 0; i < extra; ++i) s.push_back(static_cast<char>(i + 1));
  return s;
}

TEST(AgentTransform, MalformedTransformsNameTheirFault) {
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"", "Invalid agent-transform (incompatible version)"},
      {Bytes({1, 0}), "Invalid agent-transform (incompatible version)"},
      {Bytes({0}), "Invalid agent-transform (type is missing)"},
      {Bytes({0, 2}, 47), "Invalid agent-transform (encryption key size is too short)"},
      {Bytes({0, 3}), "Invalid agent-transform (unknown type)"},
  };
  for (const auto& c : cases) {
    ByteRange cursor{std::string_view(c.bytes)};
    try {
      AgentTransform::Read(cursor);
      ADD_FAILURE() << c.message;
    } catch (const InvalidSTDFileTransform& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(AgentTransform, ReadStopsAfterItsBytesAndWriteReadsBack) {
  const std::string encrypted = Bytes({0, 2}, 48) + "metadata";
  ByteRange cursor{std::string_view(encrypted)};
  const AgentTransform t = AgentTransform::Read(cursor);
  EXPECT_EQ(t.GetKind(), AgentTransform::Encrypted);
  // The 50 bytes are 2 of header, 16 of IV and 32 of key; "metadata" stays unread.
  EXPECT_EQ(cursor.begin, reinterpret_cast<const std::uint8_t*>(encrypted.data()) + 50);
  EXPECT_EQ(t.IV().size(), 16u);
  // The IV takes the values 1 to 16, so the key starts at 17.
  EXPECT_EQ(t.Key().front(), 17);
  EXPECT_EQ(t.Write(), encrypted.substr(0, 50));
  for (const int kind : {0, 1}) {
    const std::string bytes = Bytes({0, kind, 9});
    ByteRange c{std::string_view(bytes)};
    EXPECT_EQ(AgentTransform::Read(c).Write(), bytes.substr(0, 2));
    EXPECT_EQ(c.end - c.begin, 1);
  }
}

TEST(AgentTransform, StagesRoundTripAtEveryBlockSize) {
  EnsureCrypto();
  std::vector<std::uint8_t> iv(16, 7), key(32, 9);
  const AgentTransform encrypted(ByteRange(iv.data(), iv.data() + 16), ByteRange(key.data(), key.data() + 32));
  std::string plain;
  for (int i = 0; i < 1000; ++i) plain.push_back(static_cast<char>(i * 31));
  for (const AgentTransform& t : {AgentTransform(), AgentTransform(AgentTransform::SecondForm), encrypted}) {
    // 15, 16 and 17 lie around the cipher's 16-byte block.
    for (std::size_t block : {1, 15, 16, 17, 1000}) {
      std::string sealed, back;
      StringReceiver sealedSink(&sealed), backSink(&back);
      AgentTransformStages encode, decode;
      DataReceiver& in = t.EncodingStage(encode, sealedSink);
      in.Begin();
      for (std::size_t at = 0; at < plain.size(); at += block) {
        const std::string piece = plain.substr(at, block);
        in.ReceiveRange(reinterpret_cast<const std::uint8_t*>(piece.data()),
                        reinterpret_cast<const std::uint8_t*>(piece.data() + piece.size()));
      }
      in.End();
      // Padding fills 1000 bytes up to the next multiple of 16, which is 1008.
      EXPECT_EQ(sealed.size(), t.GetKind() == AgentTransform::Encrypted ? 1008u : 1000u);
      t.DecodingStage(decode, backSink).ReceiveAll(sealed);
      EXPECT_EQ(back, plain) << t.GetKind() << " " << block;
    }
  }
}

}  // namespace
