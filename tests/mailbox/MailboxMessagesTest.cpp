/*
 * Pins the two mailbox messages: the request as JSON text and the response as little-endian bytes.
 * Both are written from structs, compared with literal forms and read back, the request by way of
 * ParseJSON. SampleResponse feeds the byte comparison as well as the round trip, so changing its
 * values changes the expected hex. The tables of bad input turn each exception type into a short
 * name and compare that, so the kind of failure is checked too.
 */
#include "mailbox/MailboxMessages.h"

#include <gtest/gtest.h>

#include "formats/json/JSONParser.h"

namespace mailbox_messages_test {

namespace {

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Read as unsigned, since a negative char would give a negative index into digits. 0xab gives
  // "a", then "b".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

SharingPtr<JSONValue> Parse(std::string_view text) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
  return ParseJSON(begin, begin + text.size());
}

// Repeats one byte to the given length, which has to suit the algorithm: 20 bytes go with 64 and
// 32 with 672.
OpenSSLHashValue Digest(std::int32_t nid, std::size_t length, std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(length, fill);
  OpenSSLHashValue value;
  value.Assign(ByteRange(bytes.data(), bytes.data() + bytes.size()), nid);
  return value;
}

MailboxResponse SampleResponse(std::uint8_t version) {
  MailboxResponse response;
  response.version = version;
  response.actionSiteEpoch = 1'700'000'000'000'000;
  MailboxFileInfo info;
  info.fileID = 9;
  info.sha1 = Digest(64, 20, 0xab);
  info.attributes = {{"Type", "FILE"}, {"Name", "a.txt"}};
  // The key repeats info.fileID, and the computer below refers to the same id 9.
  response.files.emplace(9, info);
  ComputerMailbox computer;
  computer.computerID = 12;
  computer.version = ManyVersion{3, 1};
  computer.timestamp = 1'765'512'568'000'000;
  computer.signature = {1, 2, 3};
  // Version 1 has no place for the algorithm and is read back as 64, so a sample with 672 would
  // not survive the round trip there.
  computer.signatureAlgorithm = version == 2 ? 672 : 64;
  computer.certificate = 17;
  computer.files = {{9, {7, 7}}};
  response.computers.push_back(computer);
  return response;
}

TEST(MailboxRequestJSON, WritesTheDocumentedForm) {
  MailboxRequest request;
  request.mailboxVersions.push_back({12, ManyVersion{3, 1}});
  EXPECT_EQ(WriteMailboxRequest(request, 1 << 20),
            R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":12,"version":"3,1"}],"clientVersions":[]})");

  request.actionSiteEpoch = 1500000;
  // Trailing zeros are dropped, so 1,2,0,0 is written "1,2", and an empty version becomes an empty
  // text.
  request.mailboxVersions = {{5, ManyVersion{1, 2, 0, 0}}, {6, ManyVersion()}};
  request.clientVersions = {{5, ManyVersion{4}}};
  EXPECT_EQ(WriteMailboxRequest(request, 1 << 20),
            R"({"version":1,"actionSiteEpoch":1500000,"mailboxVersions":[{"computerID":5,"version":"1,2"},)"
            R"({"computerID":6,"version":""}],"clientVersions":[{"computerID":5,"version":"4"}]})");
}

TEST(MailboxRequestJSON, RefusesWhatCannotBeWritten) {
  MailboxRequest request;
  // 2^63 is one more than the largest signed 64-bit integer; it must be refused, not written as a
  // negative number.
  request.mailboxVersions.push_back({1ull << 63, ManyVersion{1}});
  EXPECT_THROW((void)WriteMailboxRequest(request, 1 << 20), NumeralTooLarge);

  // The length is checked before each piece, so a text passes the limit by
  // at most one piece and then stops.
  MailboxRequest big;
  // An entry takes about 37 characters, so a thousand make some 37,000: far over the limit of 100
  // and well within 1 << 20, which is 1,048,576.
  for (std::uint64_t id = 0; id < 1000; ++id) big.mailboxVersions.push_back({id, ManyVersion{1, 2, 3}});
  EXPECT_THROW((void)WriteMailboxRequest(big, 100), ExceptionPL);
  EXPECT_NO_THROW((void)WriteMailboxRequest(big, 1 << 20));
}

TEST(MailboxRequestJSON, ReadsBackWhatItWrites) {
  MailboxRequest request;
  // A negative epoch has to survive the round trip as well.
  request.actionSiteEpoch = -5;
  request.mailboxVersions = {{7, ManyVersion{1, 3}}, {8, ManyVersion()}};
  request.clientVersions = {{7, ManyVersion{1, 4}}};
  const MailboxRequest read = ReadMailboxRequest(Parse(WriteMailboxRequest(request, 1 << 20)));
  EXPECT_EQ(read.actionSiteEpoch, request.actionSiteEpoch);
  ASSERT_EQ(read.mailboxVersions.size(), 2u);
  EXPECT_EQ(read.mailboxVersions[0].computerID, 7u);
  EXPECT_EQ(read.mailboxVersions[0].version, (ManyVersion{1, 3}));
  EXPECT_EQ(read.mailboxVersions[1].version, ManyVersion());
  ASSERT_EQ(read.clientVersions.size(), 1u);
  EXPECT_EQ(read.clientVersions[0].version, (ManyVersion{1, 4}));
}

TEST(MailboxRequestJSON, ReadingFollowsTheRules) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // nullptr: reads
  };
  // The epoch may be null but its key must be there, while the client list may be missing
  // altogether and must be an array if present. Unknown keys are ignored. A missing key and a
  // value of the wrong type give different exceptions.
  const Case cases[] = {
      {"version 2", R"({"version":2,"actionSiteEpoch":null,"mailboxVersions":[]})", "UnknownMailboxRequestVersion"},
      {"no version", R"({"actionSiteEpoch":null,"mailboxVersions":[]})", "NoSuchJSONValue"},
      {"no epoch key", R"({"version":1,"mailboxVersions":[]})", "NoSuchJSONValue"},
      {"epoch as text", R"({"version":1,"actionSiteEpoch":"x","mailboxVersions":[]})", "JSONValueFieldTypeMismatch"},
      {"no mailbox list", R"({"version":1,"actionSiteEpoch":null})", "NoSuchJSONValue"},
      {"mailbox list not array", R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":{}})",
       "JSONValueFieldTypeMismatch"},
      {"element not object", R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[3]})",
       "JSONValueFieldTypeMismatch"},
      {"element without version", R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":3}]})",
       "NoSuchJSONValue"},
      {"client list not array", R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[],"clientVersions":5})",
       "JSONValueFieldTypeMismatch"},
      {"no client list, extra keys", R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[],"x":[1]})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when nothing is thrown, which is what a nullptr in the table stands for. An
    // exception of any other type escapes the handlers and fails the test.
    std::string error;
    try {
      (void)ReadMailboxRequest(Parse(c.json));
    } catch (const UnknownMailboxRequestVersion&) {
      error = "UnknownMailboxRequestVersion";
    } catch (const NoSuchJSONValue&) {
      error = "NoSuchJSONValue";
    } catch (const JSONValueFieldTypeMismatch&) {
      error = "JSONValueFieldTypeMismatch";
    }
    EXPECT_EQ(error, c.error ? c.error : "");
  }
}

TEST(MailboxRequestJSON, VersionTextsWithOtherSeparatorsReadAlike) {
  // Dots and commas both separate components, and trailing zeros make no difference.
  for (const char* text : {"1.2", "1,2", "1.2.0.0"}) {
    SCOPED_TRACE(text);
    const std::string json = std::string(R"({"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":1,"version":")") +
                             text + R"("}]})";
    EXPECT_EQ(ReadMailboxRequest(Parse(json)).mailboxVersions.at(0).version, (ManyVersion{1, 2}));
  }
}

TEST(MailboxResponseBytes, GoldenForms) {
  // No epoch: the second byte says so and no epoch bytes follow.
  MailboxResponse empty;
  // Version byte 02, epoch flag 01 for "none", then a four-byte count of files and one of
  // computers, both zero: 10 bytes.
  EXPECT_EQ(Hex(MailboxResponseBytes(empty)), "0201" "00000000" "00000000");
  // The answer to a child with another epoch: 18 bytes.
  MailboxResponse onlyEpoch;
  // Eight different bytes make the order visible: the lowest, 08, goes first. The flag before them
  // is now 00.
  onlyEpoch.actionSiteEpoch = 0x0102030405060708;
  EXPECT_EQ(Hex(MailboxResponseBytes(onlyEpoch)), "0200" "0807060504030201" "00000000" "00000000");

  // A SHA-256 digest goes in the extended form with its algorithm.
  MailboxResponse withFile;
  MailboxFileInfo info;
  info.fileID = 1;
  info.sha1 = Digest(672, 32, 0x11);
  withFile.files.emplace(1, info);
  // After the file count, id 1 appears twice in eight bytes each. ffffffff in the place of the
  // digest length marks the extended form; the real length 0x20 = 32 and the digest follow, then
  // the algorithm a0020000, which is 0x2a0 = 672. The last two zeros count the attributes and the
  // computers.
  EXPECT_EQ(Hex(MailboxResponseBytes(withFile)),
            "0201" "01000000" "0100000000000000" "0100000000000000" "ffffffff" "20000000" + std::string(64, '1') +
                "a0020000" "00000000" "00000000");

  // A computer entry, version 2 carrying its algorithm.
  const std::string v2 = Hex(MailboxResponseBytes(SampleResponse(2)));
  // Field by field: id 12, two version components 3 and 1, the timestamp, the signature's length 3
  // and its bytes, algorithm 672, certificate 0x11 = 17, then one file with id 9 and two bytes of
  // data.
  const std::string computer2 = "0c00000000000000" "02" "03000000" "01000000" "004e766db9450600" "03000000" "010203"
                                "a0020000" "11000000" "01000000" "0900000000000000" "02000000" "0707";
  // Computers come last in the message, so comparing its tail is enough.
  EXPECT_EQ(v2.substr(v2.size() - computer2.size()), computer2);
  // Version 1 leaves the algorithm out.
  const std::string v1 = Hex(MailboxResponseBytes(SampleResponse(1)));
  // Eight hex digits are the four bytes of the algorithm, the only difference in length between
  // the two forms.
  EXPECT_EQ(v1.size() + 8, v2.size());
  EXPECT_EQ(v1.substr(0, 2), "01");
}

TEST(MailboxResponseBytes, ReadsBackWhatItWrites) {
  for (std::uint8_t version : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(version));
    const MailboxResponse written = SampleResponse(version);
    const std::string bytes = MailboxResponseBytes(written);
    const MailboxResponse read = ReadMailboxResponse(ByteRange(std::string_view(bytes)));
    EXPECT_EQ(read.version, version);
    EXPECT_EQ(read.actionSiteEpoch, written.actionSiteEpoch);
    ASSERT_EQ(read.files.size(), 1u);
    EXPECT_TRUE(read.files.at(9).sha1 == written.files.at(9).sha1);
    EXPECT_EQ(read.files.at(9).attributes, written.files.at(9).attributes);
    ASSERT_EQ(read.computers.size(), 1u);
    const ComputerMailbox& c = read.computers[0];
    EXPECT_EQ(c.computerID, 12u);
    EXPECT_EQ(c.version, (ManyVersion{3, 1}));
    EXPECT_EQ(c.timestamp, written.computers[0].timestamp);
    EXPECT_EQ(c.signature, written.computers[0].signature);
    // Version 1 carries no algorithm: everything there is SHA-1.
    EXPECT_EQ(c.signatureAlgorithm, version == 2 ? 672 : 64);
    EXPECT_EQ(c.certificate, 17u);
    ASSERT_EQ(c.files.size(), 1u);
    EXPECT_EQ(c.files[0].encryptedData, (MailboxBytes{7, 7}));
    // Every message cut short fails instead of yielding part of a response.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_THROW((void)ReadMailboxResponse(ByteRange(std::string_view(bytes).substr(0, cut))), NoMoreData);
    }
  }
}

TEST(MailboxResponseBytes, RefusesImpossibleMessages) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Version 2 with no epoch, so the file count comes next. Strings here are built with explicit
  // lengths because many contain zero bytes, at which a plain literal would end.
  const std::string head = std::string("\x02\x01", 2);
  // Cases meant to fail for a reason other than shortness carry enough bytes after the bad field.
  // 0x81 announces 129 components, which need 516 bytes, and 600 follow; 0x41 announces a digest
  // of 65 bytes, and 80 follow. The signature length 0xfffffff0 lies so near the top of 32 bits
  // that adding an offset in 32 bits could wrap around and seem to fit.
  const Case cases[] = {
      {"version 0", std::string("\x00\x01", 2), "version"},
      {"version 3", std::string("\x03\x01", 2), "version"},
      // Four billion files announced in a few bytes: refused before any
      // memory is taken for them.
      {"huge file count", head + std::string("\xff\xff\xff\xff", 4), "short"},
      {"huge computer count", head + std::string(4, '\0') + std::string("\xff\xff\xff\x7f", 4), "short"},
      {"signature longer than the rest",
       head + std::string(4, '\0') + std::string("\x01\0\0\0", 4) + std::string(8, '\0') + std::string(1, '\0') +
           std::string(8, '\0') + std::string("\xf0\xff\xff\xff", 4) + std::string(20, '\0'),
       "short"},
      {"version of 129 components",
       head + std::string(4, '\0') + std::string("\x01\0\0\0", 4) + std::string(8, '\0') + std::string("\x81", 1) +
           std::string(600, '\0'),
       "overflow"},
      {"digest of 65 bytes",
       head + std::string("\x01\0\0\0", 4) + std::string(16, '\0') + std::string("\x41\0\0\0", 4) + std::string(80, '\0'),
       "format"},
      {"extended digest without algorithm",
       head + std::string("\x01\0\0\0", 4) + std::string(16, '\0') + std::string("\xff\xff\xff\xff\x01\0\0\0", 8) +
           std::string(1, 'x') + std::string(4, '\0') + std::string(8, '\0'),
       "algorithm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty if the message is read after all, which matches no case in the table.
    std::string error;
    try {
      (void)ReadMailboxResponse(ByteRange(std::string_view(c.bytes)));
    } catch (const UnknownMailboxResponseVersion&) {
      error = "version";
    } catch (const NoMoreData&) {
      error = "short";
    } catch (const RequiredValueWouldOverflow&) {
      error = "overflow";
    } catch (const FormatError&) {
      error = "format";
    } catch (const OpenSSLBadHashValueAlgorithm&) {
      error = "algorithm";
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST(MailboxRecords, FileIDsAndVersionEntries) {
  std::vector<ComputerMailbox> records(3);
  records[0].computerID = 5;
  records[0].files = {{7, {}}};
  records[1].computerID = 2;
  records[1].files = {{9, {}}, {3, {}}};
  records[2].computerID = 5;
  // File 7 is also in the first record and must appear once in the collected set. The id 2^63
  // checks that ids are treated as unsigned, since it sorts last.
  records[2].files = {{7, {}}, {1ull << 63, {}}};
  records[2].version = ManyVersion{4};
  EXPECT_EQ(CollectMailboxFileIDs(records), (std::set<std::uint64_t>{3, 7, 9, 1ull << 63}));
  const std::vector<MailboxVersionEntry> entries = MakeComputerVersionEntries(records);
  // There is one entry per record, in record order: computer 5 appears twice and is neither merged
  // nor sorted.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].computerID, 5u);
  EXPECT_EQ(entries[1].computerID, 2u);
  EXPECT_EQ(entries[2].version, ManyVersion{4});
  EXPECT_TRUE(CollectMailboxFileIDs({}).empty());
}

}  // namespace

}  // namespace mailbox_messages_test
