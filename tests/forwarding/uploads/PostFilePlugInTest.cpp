#include "forwarding/uploads/PostFilePlugIn.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <string>

#include "../../tools/parent/StandInParent.h"
#include "forwarding/uploads/UploadCleanup.h"
#include "forwarding/uploads/UploadManager.h"
#include "forwarding/uploads/UploadTestSupport.h"
#include "http/client/HTTPRequester.h"
#include "http/server/ServerTestSupport.h"

namespace post_file_plug_in_test {

namespace {

using uploadtest::Exists;
using uploadtest::Payload;
using uploadtest::SHA1;
using uploadtest::SHA256;

class QuietLog : public UploadManagerLog {
 public:
  void LogError(UStringRef<UTF8>) override {}
  void LogDebug(UStringRef<UTF8>) override {}
};

class PostFilePlugInTest : public servertest::ServerFixture {
 protected:
  // Registers the plug-in (after the test's settings) and starts the server.
  void StartPlugIn() {
    plugIns_.Register(std::make_unique<RelayPostFilePlugIn>(options_, requester_));
    Start();
  }

  servertest::Response Post(const std::string& query, const std::string& body, const std::string& headers = "",
                            const std::string& path = "/PostFile") {
    servertest::Client client(port_);
    client.Send("POST " + path + "?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.Read();
  }
  static std::string Range(std::size_t start, std::size_t end, std::size_t total) {
    return "range=" + std::to_string(start) + "," + std::to_string(end) + "," + std::to_string(total);
  }
  std::string Part(const std::string& hex) const { return root_.Buffer() + "/Temp/_" + hex; }
  std::string Stored(const std::string& sha1) const { return root_.Buffer() + "/sha1/" + sha1; }

  uploadtest::UploadRoot root_;
  QuietLog log_;
  PostFileOptionsManager options_;
  HTTPRequester requester_;
};

// A manager in the process makes the buffer path hand complete uploads to it.
class LocalUploadTest : public PostFilePlugInTest {
 protected:
  void SetUp() override {
    root_.Set("UploadManager", "MinFreeDiskSpaceMB", "0");
    manager_ = std::make_unique<UploadManager>(log_, true);
    StartPlugIn();
  }
  void TearDown() override { Stop(); }
  std::unique_ptr<UploadManager> manager_;
};

TEST_F(LocalUploadTest, ChunksAreAssembledCheckedAndHandedToTheUploadManager) {
  const std::string file = Payload(300);
  const std::string h = SHA1(file);
  servertest::Response r = Post("sha1=" + h + "&" + Range(0, 99, 300), file.substr(0, 100));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Success: 100,0,0\r\n");
  EXPECT_EQ(r.Header("x-vlt-upload-result"), "Success=100,0,0");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.HasHeader("transient-result"));
  EXPECT_EQ(testsupport::ReadFileBytes(Part(h)), file.substr(0, 100));

  // A chunk sent again, or one from the wrong place, changes nothing.
  EXPECT_EQ(Post("sha1=" + h + "&" + Range(0, 99, 300), file.substr(0, 100)).body, "Success: 100,0,0\r\n");
  EXPECT_EQ(Post("sha1=" + h + "&" + Range(200, 299, 300), file.substr(200)).body, "Success: 100,0,0\r\n");
  EXPECT_EQ(Post("SHA1=" + h + "&Range=100,199,300", file.substr(100, 100)).body, "Success: 200,0,0\r\n");

  r = Post("sha1=" + h + "&" + Range(200, 299, 300), file.substr(200), "transient: yes\r\n");
  EXPECT_EQ(r.body, "Success: 300,0,0\r\n");
  EXPECT_EQ(r.Header("transient-result"), "0:relay");
  EXPECT_FALSE(Exists(Part(h)));
  EXPECT_EQ(testsupport::ReadFileBytes(Stored(h)), file);
}

// Two senders of the same chunk at once: the chunk is stored once.
TEST_F(LocalUploadTest, SameChunkSentTwiceAtOnceIsStoredOnce) {
  const std::string file = Payload(2 << 20);
  const std::string h = SHA1(file);
  const std::string chunk = file.substr(0, 1 << 20);
  for (int round = 0; round < 10; ++round) {
    ::unlink(Part(h).c_str());
    std::string answers[2];
    std::thread other([&] { answers[1] = Post("sha1=" + h + "&" + Range(0, chunk.size() - 1, file.size()), chunk).body; });
    answers[0] = Post("sha1=" + h + "&" + Range(0, chunk.size() - 1, file.size()), chunk).body;
    other.join();
    EXPECT_EQ(std::filesystem::file_size(Part(h)), chunk.size());
    for (const std::string& answer : answers) EXPECT_EQ(answer, "Success: 1048576,0,0\r\n");
  }
}

// Two computers upload the same file, one of them slowly (or a stranger
// that knows the file's digest sends it as slowly as it may): the other's
// chunk is stored and answered at once, without waiting for the slow one to
// finish. The slow one, when its chunk is done, is told what the relay holds.
TEST_F(LocalUploadTest, ASlowUploaderOfAFileKeepsNobodyElseFromUploadingIt) {
  const std::string file = Payload(200000);
  const std::string h = SHA1(file);
  const std::string chunk = file.substr(0, 100000);
  const std::string head = "POST /PostFile?sha1=" + h + "&" + Range(0, chunk.size() - 1, file.size()) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(chunk.size()) +
                           "\r\n\r\n";
  servertest::Client slow(port_);
  slow.Send(head + chunk.substr(0, 30000));
  // The slow sender's request is being read before the other one comes.
  const auto receiving = [&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root_.Buffer() + "/Temp", error))
      if (entry.path().filename().string().rfind("_" + h, 0) == 0) return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + servertest::Deadline;
  while (!receiving() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  servertest::Client other(port_);
  other.SetReadWait(std::chrono::seconds(10));
  other.Send(head + chunk);
  const servertest::Response answered = other.Read();
  EXPECT_EQ(answered.status, 200) << "the other uploader waited for the slow one";
  EXPECT_EQ(answered.body, "Success: 100000,0,0\r\n");

  slow.Send(chunk.substr(30000));
  EXPECT_EQ(slow.Read().body, "Success: 100000,0,0\r\n");
  EXPECT_EQ(testsupport::ReadFileBytes(Part(h)), chunk);
  EXPECT_EQ(Post("sha1=" + h + "&" + Range(chunk.size(), file.size() - 1, file.size()), file.substr(chunk.size())).body,
            "Success: 200000,0,0\r\n");
  EXPECT_EQ(testsupport::ReadFileBytes(Stored(h)), file);
  EXPECT_TRUE(std::filesystem::is_empty(root_.Buffer() + "/Temp")) << "nothing received is left behind";
}

// The entries of the buffer's Temp folder, by name, with their sizes.
std::map<std::string, std::uintmax_t> TempEntries(const std::string& temp) {
  std::map<std::string, std::uintmax_t> entries;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
    std::error_code sizeError;
    const std::uintmax_t size = std::filesystem::file_size(entry.path(), sizeError);
    entries[entry.path().filename().string()] = sizeError ? 0 : size;
  }
  return entries;
}

std::uintmax_t BytesIn(const std::map<std::string, std::uintmax_t>& entries) {
  std::uintmax_t total = 0;
  for (const auto& [name, size] : entries) total += size;
  return total;
}

// A chunk that nobody else is sending goes straight into the part file as
// it arrives: it is written once, not received beside the part file and
// copied into it afterwards. Each chunk is sent in two halves; once the
// relay holds the first half, it holds it in the part file and nowhere else.
TEST_F(LocalUploadTest, AChunkIsWrittenOnceStraightIntoThePartFile) {
  const std::string file = Payload(300000);
  const std::string h = SHA1(file);
  const std::size_t chunk = 100000;
  const std::size_t half = 40000;
  const std::string temp = root_.Buffer() + "/Temp";
  for (std::size_t start = 0; start < file.size(); start += chunk) {
    SCOPED_TRACE(start);
    servertest::Client client(port_);
    client.Send("POST /PostFile?sha1=" + h + "&" + Range(start, start + chunk - 1, file.size()) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(chunk) + "\r\n\r\n" +
                file.substr(start, half));
    const auto until = std::chrono::steady_clock::now() + servertest::Deadline;
    while (BytesIn(TempEntries(temp)) < start + half && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    const std::map<std::string, std::uintmax_t> held = TempEntries(temp);
    EXPECT_EQ(held, (std::map<std::string, std::uintmax_t>{{"_" + h, start + half}}));
    client.Send(file.substr(start + half, chunk - half));
    EXPECT_EQ(client.Read().body, "Success: " + std::to_string(start + chunk) + ",0,0\r\n");
  }
  EXPECT_EQ(testsupport::ReadFileBytes(Stored(h)), file);
  EXPECT_TRUE(TempEntries(temp).empty());
}

// A chunk whose body ends before its length leaves the part file as it was
// (no part file at all for a first chunk), and the upload goes on from
// there.
TEST_F(LocalUploadTest, ACutChunkLeavesThePartFileAsItWas) {
  const std::string file = Payload(200000);
  const std::string h = SHA1(file);
  const std::string temp = root_.Buffer() + "/Temp";
  for (const std::size_t start : {std::size_t{0}, std::size_t{100000}}) {
    SCOPED_TRACE(start);
    servertest::Client client(port_);
    client.Send("POST /PostFile?sha1=" + h + "&" + Range(start, start + 99999, file.size()) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + file.substr(start, 30000));
    client.EndSending();
    EXPECT_EQ(client.Read().status, 0) << "a cut chunk is not answered";
    const std::map<std::string, std::uintmax_t> held = TempEntries(temp);
    if (start == 0) {
      EXPECT_TRUE(held.empty()) << held.size();
    } else {
      EXPECT_EQ(held, (std::map<std::string, std::uintmax_t>{{"_" + h, start}}));
    }
    EXPECT_EQ(Post("sha1=" + h + "&" + Range(start, start + 99999, file.size()), file.substr(start, 100000)).body,
              "Success: " + std::to_string(start + 100000) + ",0,0\r\n");
  }
  EXPECT_EQ(testsupport::ReadFileBytes(Stored(h)), file);
}

// A relay killed while chunks arrived leaves them beside the part files, as
// _<digest>.XXXXXX, or an empty part file that a first chunk had just made.
// Nobody resumes them: they go at start, before the plug-in serves, while
// the part files with bytes in them stay for their uploads to go on. Left,
// each would count as an upload in progress, against the buffer's file
// count and in the rate every upload is offered.
TEST_F(LocalUploadTest, ChunksOfAKilledRelayGoAtStartPartFilesStay) {
  const std::string file = Payload(20);
  const std::string h = SHA1(file);
  const std::string temp = root_.Buffer() + "/Temp";
  std::filesystem::create_directories(temp);
  testsupport::WriteFileBytes(Part(h), file.substr(0, 10));
  testsupport::WriteFileBytes(temp + "/not-an-upload.a1B2c3", "kept");
  for (const std::string& chunk : {Part(h) + ".a1B2c3", Part(SHA256("x")) + ".Zz09yY"})
    testsupport::WriteFileBytes(chunk, "received before the kill");
  testsupport::WriteFileBytes(Part(SHA1("no byte yet")), "");

  RemoveInterruptedChunks(options_);
  EXPECT_EQ(TempEntries(temp), (std::map<std::string, std::uintmax_t>{{"_" + h, 10}, {"not-an-upload.a1B2c3", 4}}));

  // The counts see one upload in progress, and two files in all.
  root_.Set("UploadManager", "BufferDirectoryMaxCount", "3");
  root_.Set("PostFile", "ThrottleKBPS", "3");
  const std::string other = Payload(20, 3);
  EXPECT_EQ(Post("sha1=" + SHA1(other) + "&" + Range(0, 9, 20), other.substr(0, 10)).body,
            "Success: 10,1536,0\r\n");
  EXPECT_EQ(Post("sha1=" + h + "&" + Range(10, 19, 20), file.substr(10)).body, "Success: 20,1536,0\r\n");
  EXPECT_EQ(testsupport::ReadFileBytes(Stored(h)), file);
}

TEST_F(PostFilePlugInTest, ModeLinesAtConstruction) {
  root_.Set("PostFile", "PassThrough", "1");
  relaytest::CapturedLog log;
  RelayPostFilePlugIn plugIn(options_, requester_);
  const std::vector<std::string> lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "debug: PassThrough enabled"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "debug: Ingest disabled"), lines.end());
}

TEST_F(LocalUploadTest, AnnouncedRateIsSharedByThePartialUploads) {
  root_.Set("PostFile", "ThrottleKBPS", "3");
  root_.Set("PostFile", "ChunkSize", "1");
  const std::string file = Payload(10);
  const servertest::Response r = Post("sha1=" + SHA1(file) + "&" + Range(0, 4, 10), file.substr(0, 5));
  // The part file appeared after the counter last looked: one partial upload at most.
  EXPECT_TRUE(r.body == "Success: 5,3072,1024\r\n" || r.body == "Success: 5,1536,1024\r\n") << r.body;
}

TEST_F(LocalUploadTest, MismatchingContentIsRefusedAndLeavesNoPartFile) {
  const std::string file = Payload(64);
  const std::string h = SHA1(Payload(64, 9));
  const servertest::Response r = Post("sha1=" + h + "&" + Range(0, 63, 64), file, "Transient: 1\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Hash mismatch.  File may have been corrupted.");
  EXPECT_EQ(r.Header("transient-result"), "12:relay");
  EXPECT_FALSE(r.HasHeader("x-vlt-upload-result"));
  EXPECT_FALSE(r.HasHeader("x-veltro-zorezazo-status"));
  EXPECT_FALSE(Exists(Part(h)));
  EXPECT_FALSE(Exists(Stored(h)));
}

TEST_F(LocalUploadTest, SHA256DeclaredUploadIsStoredUnderItsSHA1) {
  const std::string file = Payload(50);
  // sha256 wins over sha1 in either order.
  for (const std::string& query : {"sha256=" + SHA256(file) + "&sha1=" + SHA1(Payload(3)),
                                   "sha1=" + SHA1(Payload(3)) + "&sha256=" + SHA256(file)}) {
    EXPECT_EQ(Post(query + "&" + Range(0, 49, 50), file).body, "Success: 50,0,0\r\n");
    EXPECT_EQ(testsupport::ReadFileBytes(Stored(SHA1(file))), file);
    ::unlink(Stored(SHA1(file)).c_str());
  }
}

// Every refusal the sender is told about, with its exact body; nothing is
// written for any of them.
TEST_F(LocalUploadTest, RefusalsAnswerTheirCodeAndText) {
  const std::string h = SHA1("abc");
  struct Case {
    std::string query;
    std::string body;
    std::string code;
  } cases[] = {
      {"sha1=" + h + "&range=5", "invalid range specification (first comma not found)", "10"},
      {"sha1=" + h + "&range=5,", "invalid range specification (second comma not found)", "10"},
      {"sha1=" + h + "&chunkrange=9", "invalid range specification (comma not found)", "10"},
      {"sha1=" + h + "&chunkrange=9,3&totalsize=20", "invalid range value (start > end)", "10"},
      {"range=0,2,3", "no hash value specified", "12"},
      {"sha1=" + h + "&chunkrange=0,2", "total size of file cannot be 0 (possibly invalid or missing range value)", "12"},
      // The relay never holds more of a file than the sender declared.
      {"sha1=" + h + "&range=0,2,2", "invalid range value (end beyond total size)", "10"},
      {"sha1=" + h + "&range=0,5,3", "invalid range value (end beyond total size)", "10"},
      {"sha1=" + h + "&range=0,18446744073709551615,18446744073709551615",
       "invalid range value (end beyond total size)", "10"},
  };
  for (const Case& c : cases) {
    const servertest::Response r = Post(c.query, "abc", "transient: x\r\n");
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(r.Header("transient-result"), c.code + ":relay") << c.query;
  }
  EXPECT_FALSE(Exists(Part(h)));

  servertest::Client client(port_);
  servertest::Response r = client.Get("/cgi-bin/zodudiveve/PostFile.exe?sha1=" + h, "transient: 1\r\n");
  EXPECT_EQ(r.body, "this script only accepts POST operations");
  EXPECT_EQ(r.Header("transient-result"), "7:relay");
}

TEST_F(LocalUploadTest, RequestWithoutQueryOrWithBadNumbers) {
  servertest::Client client(port_);
  client.Send("POST /PostFile HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(client.Read().body, "no query parameters specified -- no hash value specified");
  // An empty number is no upload failure: the connection closes without an answer.
  for (const std::string& query : {SHA1("a") + "&range=0,,100", std::string("zz&range=0,0,1"),
                                   SHA1("a") + "&range=0,1,99999999999999999999"}) {
    servertest::Client other(port_);
    other.Send("POST /PostFile?sha1=" + query + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na");
    EXPECT_EQ(other.Read().status, 0) << query;
  }
}

TEST_F(LocalUploadTest, NewUploadsAreRefusedOverTheBufferLimitsContinuedOnesAreNot) {
  const std::string file = Payload(20);
  const std::string h = SHA1(file);
  EXPECT_EQ(Post("sha1=" + h + "&" + Range(0, 9, 20), file.substr(0, 10)).body, "Success: 10,0,0\r\n");
  root_.Set("UploadManager", "BufferDirectoryMaxCount", "0");
  const std::string other = Payload(20, 3);
  EXPECT_EQ(Post("sha1=" + SHA1(other) + "&" + Range(0, 9, 20), other.substr(0, 10)).body,
            "Overloaded buffer directory. Try again later.");
  EXPECT_EQ(Post("sha1=" + h + "&" + Range(10, 19, 20), file.substr(10)).body, "Success: 20,0,0\r\n");
}

TEST_F(LocalUploadTest, UploadsAreRefusedBeforeTheDiskFills) {
  root_.Set("UploadManager", "MinFreeDiskSpaceMB", "18446744073709551615");
  const servertest::Response r = Post("sha1=" + SHA1("a") + "&range=0,0,1", "a");
  EXPECT_EQ(r.body.rfind("Insufficient disk space. Current disk space: ", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(" bytes. Minimum disk space required: "), std::string::npos);
  root_.Set("UploadManager", "CheckOnFreeDiskSpaceEnabled", "0");
  EXPECT_EQ(Post("sha1=" + SHA1("a") + "&range=0,0,1", "a").body, "Success: 1,0,0\r\n");
  // A chunk that would eat into the minimum is refused even when the disk
  // still has the minimum free now. Other processes share the disk, and a
  // suite running beside may free more than the chunk at the moment the
  // relay looks (a test's folder of downloads going): each try takes a new
  // chunk with the minimum set anew, and one of a few must be refused, as
  // every one is where nothing frees the disk; a relay that takes such
  // chunks takes them all.
  root_.Set("UploadManager", "CheckOnFreeDiskSpaceEnabled", "1");
  std::string answer;
  for (unsigned attempt = 0; attempt < 5; ++attempt) {
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(root_.Buffer().c_str(), &fs), 0);
    const unsigned long long freeMB = static_cast<unsigned long long>(fs.f_frsize) * fs.f_bfree / 1048576;
    root_.Set("UploadManager", "MinFreeDiskSpaceMB", std::to_string(freeMB));
    const std::string file = Payload(32 << 20, 11 + attempt);
    answer = Post("sha1=" + SHA1(file) + "&" + Range(0, file.size() - 1, file.size()), file).body;
    if (answer.rfind("Insufficient disk space.", 0) == 0) break;
  }
  EXPECT_EQ(answer.rfind("Insufficient disk space.", 0), 0u) << answer;
}

class ConsoleUploadTest : public LocalUploadTest {
 protected:
  void SetUp() override {
    root_.Set("UploadManager", "AllowConsoleUploads", "1");
    LocalUploadTest::SetUp();
  }
  std::string Console(const std::string& sha1, const std::string& name) {
    return root_.Path("www/Uploads/" + sha1 + "/" + name);
  }
};

TEST_F(ConsoleUploadTest, ConsoleUploadEndsUnderItsSHA1AndName) {
  const std::string file = Payload(200);
  const std::string h = SHA256(file);
  EXPECT_EQ(Post("wwwname=a.bin&sha256=" + h + "&" + Range(0, 99, 200), file.substr(0, 100)).body,
            "Success: 100,0,0\r\n");
  EXPECT_EQ(Post("wwwname=a.bin&sha256=" + h + "&" + Range(100, 199, 200), file.substr(100)).body,
            "Success: 200,0,0\r\n");
  EXPECT_EQ(testsupport::ReadFileBytes(Console(SHA1(file), "a.bin")), file);
  // A console chunk with nothing before it: read, dropped, 0 held.
  EXPECT_EQ(Post("wwwname=b.bin&sha256=" + h + "&" + Range(100, 199, 200), file.substr(100)).body,
            "Success: 0,0,0\r\n");
}

// A second sender (another peer address) can neither continue nor restart
// an upload that a first sender has in progress.
class TwoSendersTest : public ConsoleUploadTest {
 protected:
  void SetUp() override {
    root_.Set("UploadManager", "AllowConsoleUploads", "1");
    root_.Set("UploadManager", "MinFreeDiskSpaceMB", "0");
    manager_ = std::make_unique<UploadManager>(log_, true);
    listeners_.emplace_back(IPAddress(MakeRef("::1")), configuration_);
    StartPlugIn();
    v6Port_ = listeners_[0].LocalPort();
    port_ = listeners_[1].LocalPort();
  }
  // The same request as Post, from ::1.
  std::string PostFromV6(const std::string& query, const std::string& body) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(v6Port_);
    address.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return "connect failed";
    }
    const std::string request = "POST /PostFile?" + query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const std::size_t head = answer.find("\r\n\r\n");
    return head == std::string::npos ? "" : answer.substr(head + 4);
  }
  unsigned short v6Port_ = 0;
};

TEST_F(TwoSendersTest, RunningDigestBelongsToItsSender) {
  const std::string file = Payload(300);
  const std::string h = SHA1(file);
  const std::string name = "wwwname=a.bin&sha1=" + h + "&";
  EXPECT_EQ(Post(name + Range(0, 99, 300), file.substr(0, 100)).body, "Success: 100,0,0\r\n");
  // The other sender's continuation finds no upload of its own: the part
  // file goes and it is told to start from 0.
  EXPECT_EQ(PostFromV6(name + Range(100, 199, 300), file.substr(100, 100)), "Success: 0,0,0\r\n");
  // Its fresh start does not touch the first sender's running digest ...
  EXPECT_EQ(PostFromV6(name + Range(0, 99, 300), Payload(100, 5)), "Success: 100,0,0\r\n");
  EXPECT_EQ(PostFromV6(name + Range(100, 299, 300), file.substr(100)), "Hash mismatch.  File may have been corrupted.");
  // ... and the first sender, starting again, completes its own upload.
  EXPECT_EQ(Post(name + Range(0, 99, 300), file.substr(0, 100)).body, "Success: 100,0,0\r\n");
  EXPECT_EQ(Post(name + Range(100, 299, 300), file.substr(100)).body, "Success: 300,0,0\r\n");
  EXPECT_EQ(testsupport::ReadFileBytes(root_.Path("www/Uploads/" + h + "/a.bin")), file);
}

TEST_F(ConsoleUploadTest, ContinuationWithoutItsRunningDigestStartsOver) {
  const std::string file = Payload(200);
  const std::string h = SHA1(file);
  std::filesystem::create_directories(root_.Path("www/Temp"));
  testsupport::WriteFileBytes(root_.Path("www/Temp/_" + h), file.substr(0, 100));
  EXPECT_EQ(Post("wwwname=a.bin&sha1=" + h + "&" + Range(100, 199, 200), file.substr(100)).body,
            "Success: 0,0,0\r\n");
  EXPECT_FALSE(Exists(root_.Path("www/Temp/_" + h)));
}

TEST_F(ConsoleUploadTest, WrongTotalIsASizeMismatch) {
  const std::string file = Payload(200);
  const std::string h = SHA1(file);
  EXPECT_EQ(Post("wwwname=a.bin&sha1=" + h + "&" + Range(0, 99, 200), file.substr(0, 100)).body,
            "Success: 100,0,0\r\n");
  EXPECT_EQ(Post("wwwname=a.bin&sha1=" + h + "&" + Range(100, 199, 150), file.substr(100)).body,
            "invalid range value (end beyond total size)");
  EXPECT_EQ(Post("wwwname=a.bin&sha1=" + h + "&" + Range(100, 199, 200), file.substr(100, 50) + Payload(50)).body,
            "Hash mismatch.  File may have been corrupted.");
  EXPECT_FALSE(Exists(root_.Path("www/Temp/_" + h)));
}

// A console name is one file name: nothing a sender writes can place the file
// outside the uploads directory.
TEST_F(ConsoleUploadTest, HostileNamesAreRefused) {
  const std::string file = "abc";
  for (const std::string name : {"..", ".", "../../x", "a%2Fb", "a%5Cb", "%00x", "", "%2E%2E", "%2Fetc%2Fpasswd"}) {
    const servertest::Response r = Post("wwwname=" + name + "&tag=&sha1=" + SHA1(file) + "&range=0,2,3", file);
    if (name.empty()) continue;  // an empty name is no console upload: the buffer path takes it
    EXPECT_EQ(r.body, "the file name contained a character which is not allowed.") << name;
  }
  std::size_t count = 0;
  std::filesystem::create_directories(root_.Path("www"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.Path("www"))) {
    if (entry.is_regular_file()) ++count;
  }
  EXPECT_EQ(count, 0u);
}

// A name no file system takes is refused with the first chunk: the sender
// hears why, and no part file is left waiting for a name it cannot get.
TEST_F(ConsoleUploadTest, NamesLongerThanAFileNameMayBeAreRefused) {
  const std::string file = "abc";
  std::string eAcutes;
  for (int i = 0; i < 128; ++i) eAcutes += "%C3%A9";  // 128 characters, 256 bytes
  const struct {
    std::string name;
    std::string answer;
  } cases[] = {
      {std::string(255, 'n'), "Success: 3,0,0\r\n"},
      {std::string(256, 'n'), "the file name is longer than 255 bytes."},
      {std::string(4000, 'n'), "the file name is longer than 255 bytes."},
      {eAcutes, "the file name is longer than 255 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(Post("wwwname=" + c.name + "&sha1=" + SHA1(file) + "&range=0,2,3", file).body, c.answer);
    std::filesystem::create_directories(root_.Path("www/Temp"));
    EXPECT_TRUE(std::filesystem::is_empty(root_.Path("www/Temp"))) << "no part file stays behind";
  }
  EXPECT_EQ(testsupport::ReadFileBytes(Console(SHA1(file), std::string(255, 'n'))), file);
}

TEST_F(ConsoleUploadTest, TaggedUploadWithoutProtocolVersionGetsNoAnswer) {
  EXPECT_EQ(Post("wwwname=a&tag=t&sha1=" + SHA1("abc") + "&range=0,2,3", "abc").status, 0);
  root_.Set("UploadManager", "AllowConsoleUploads", "0");
  EXPECT_EQ(Post("wwwname=a&sha1=" + SHA1("abc") + "&range=0,2,3", "abc").status, 0);
}

// Pass-through: the request goes to the parent as it came, the answer back.
class PassThroughTest : public PostFilePlugInTest {
 protected:
  void SetUp() override {
    root_.Set("PostFile", "PassThrough", "1");
    manager_ = std::make_unique<UploadManager>(log_, true);
    manager_->SetParentHost(MakeRef(parent_.URL()));
    StartPlugIn();
  }
  void TearDown() override { Stop(); }
  standin::StandInParent parent_;
  std::unique_ptr<UploadManager> manager_;
};

TEST_F(PassThroughTest, ChunkAndHeadersReachTheParentAndItsAnswerComesBack) {
  const std::string file = Payload(300);
  const std::string h = SHA1(file);
  parent_.Answer("/cgi-bin/zodudiveve/PostFile.exe",
                 {.headers = {{"x-vlt-upload-result", "Success=100,7,9"}}, .body = "Success: 100,7,9\r\n"});
  const servertest::Response r = Post("sha1=" + h + "&" + Range(0, 99, 300), file.substr(0, 100),
                                      "transient: yes\r\n", "/cgi-bin/zodudiveve/PostFile.exe");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("x-vlt-upload-result"), "Success=100,7,9");
  EXPECT_EQ(r.body, "Success: 100,7,9\r\n");
  ASSERT_EQ(parent_.Requests().size(), 1u);
  const standin::RecordedRequest sent = parent_.Requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/cgi-bin/zodudiveve/PostFile.exe");
  EXPECT_EQ(sent.query, "sha1=" + h + "&" + Range(0, 99, 300));
  EXPECT_EQ(sent.Header("transient"), "yes");
  EXPECT_EQ(sent.body, file.substr(0, 100));
  EXPECT_FALSE(Exists(Part(h)));
}

TEST_F(PassThroughTest, RefusalsOfTheParentPassUnchangedAndGETBecomesPOST) {
  const std::string path = "/cgi-bin/zodudiveve/PostFile.exe";
  parent_.Answer(path, {.status = 503, .body = "busy", .times = 1});
  servertest::Response r = Post("sha1=" + SHA1("a") + "&range=0,0,1", "a", "", path);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "busy");
  servertest::Client client(port_);
  r = client.Get(path + "?x=1");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(parent_.Requests().size(), 2u);
  EXPECT_EQ(parent_.Requests()[1].method, "POST");
  EXPECT_EQ(parent_.Requests()[1].query, "x=1");
  EXPECT_EQ(parent_.Requests()[1].body, "");
}

// The whole road: ranges into the relay, the complete file on to the parent.
TEST_F(PostFilePlugInTest, UploadInRangesReachesTheParentWhole) {
  root_.Set("UploadManager", "MinFreeDiskSpaceMB", "0");
  standin::StandInParent parent;
  UploadManager manager(log_, true);
  manager.SetParentHost(MakeRef(parent.URL()));
  manager.SetRequester(&requester_);
  manager.Start();
  manager.Resume(30);
  StartPlugIn();
  const std::string file = Payload(200000);
  const std::string h = SHA1(file);
  for (std::size_t start = 0; start < file.size(); start += 65536) {
    const std::size_t end = std::min(file.size(), start + 65536) - 1;
    EXPECT_EQ(Post("sha1=" + h + "&" + Range(start, end, file.size()), file.substr(start, end - start + 1)).body,
              "Success: " + std::to_string(end + 1) + ",0,0\r\n");
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (parent.CompletedUploads().count(h) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(parent.CompletedUploads()[h], h);
  while (Exists(Stored(h)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Exists(Stored(h)));
  Stop();
}

TEST(PassThroughURL, TheParentHostAlwaysStaysTheHost) {
  EXPECT_EQ(PassThroughURL("http://p:1", "/PostFile", "a=1"), "http://p:1/PostFile?a=1");
  EXPECT_EQ(PassThroughURL("http://p:1", "@evil.example/x", ""), "http://p:1/@evil.example/x");
  EXPECT_EQ(PassThroughURL("http://p:1", "", "q"), "http://p:1/?q");
  EXPECT_EQ(PassThroughURL("http://p:1/", "/PostFile", "a=1"), "http://p:1/PostFile?a=1")
      << "a relay-control server setting ending in \"/\"";
}

}  // namespace

}  // namespace post_file_plug_in_test
