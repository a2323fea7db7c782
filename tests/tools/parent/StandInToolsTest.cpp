// The stand-in tools as the demo and the benchmarks run them: each prints its
// port, then one line per request it receives with the status it answered
// (an upload's bytes are counted, not kept), and ends cleanly on SIGTERM.
// Under the thread sanitizer a clean end also means that nothing the tool
// set up raced its server's threads.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "relay/ProcessSupport.h"
#include "support/TestSupport.h"

namespace stand_in_tools_test {

// Sends `method` with `body` (none when empty) to the URL, with the request
// target `target` when one is given; the status, or 0 when no answer came.
long Send(const std::string& method, const std::string& url, const std::string& body,
          const std::string& target = "") {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  if (!body.empty()) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  if (!target.empty()) curl_easy_setopt(curl.get(), CURLOPT_REQUEST_TARGET, target.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                   +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  long status = 0;
  if (curl_easy_perform(curl.get()) == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Writes `head` as it is (a request line curl would not send) to the port on
// 127.0.0.1; the status of the answer's first line, or 0 when none came.
long SendRawHead(int port, const std::string& head) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 0;
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return 0;
  // The server closes the connection after a refused head.
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::atol(answer.c_str() + 9);
}

// The port of a "port <n>" line, 0 while there is none.
int PrintedPort(const std::string& output) {
  const std::size_t at = output.find("port ");
  if (at == std::string::npos || output.find('\n', at) == std::string::npos) return 0;
  return std::atoi(output.c_str() + at + 5);
}

// Every request is printed with the status it was answered, whatever
// answered it: the stand-in's own answers (an upload, a refused bulk
// registration), the fixture folder's files, the server's refusals of what
// nobody serves (a missing file, a method other than GET there, a target
// that is no path) and of heads it refuses before they are requests (a
// method it does not serve, a request line without a version), printed as
// their request line named them.
TEST(StandInTools, EachPrintsEveryRequestWithItsAnswerAndEndsCleanlyOnSIGTERM) {
  testsupport::ScratchDirectory scratch;
  std::filesystem::create_directories(scratch / "content");
  testsupport::WriteFileBytes(scratch / "content/readme.txt", "stand-in\n");
  std::filesystem::create_directories(scratch / "fixtures");
  testsupport::WriteFileBytes(scratch / "fixtures/fixture.txt", "fixture\n");
  struct Request {
    std::string method;
    std::string target;  // as sent
    std::string body;
    long status;
    bool parentOnly;  // the stand-in root serves no fixture folder
    bool raw = false;  // the request line goes as written, without a version
  };
  const Request requests[] = {
      {"POST", "/cgi-bin/zodudiveve/postfile.exe?sha1=ab&range=0,2,3", "abc", 200, false},
      {"POST", "/cgi-bin/zodudiveve/BulkClientRegister.exe", "no", 400, false},
      {"GET", "/fixture.txt", "", 200, true},
      {"GET", "/missing.txt", "", 404, false},
      {"POST", "/missing.txt", "abc", 405, false},
      {"GET", "*", "", 404, false},
      {"HEAD", "/missing.txt", "", 501, false},
      {"BREW", "/pot?sugar=2", "", 501, false},
      {"GET", "/fixture.txt", "", 400, false, true},
  };
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    bool parent;
  };
  const Case cases[] = {
      {"vlt-stand-in-parent", VLT_STAND_IN_PARENT_BINARY, {scratch / "fixtures"}, true},
      {"vlt-stand-in-root",
       VLT_STAND_IN_ROOT_BINARY,
       {"--pki", VLT_TEST_PKI_DIR, "--www", scratch / "www", "--log-requests", "--until-signal", "--site",
        "http://root.test:52311/cgi-bin/vxgather/actionsite", "--publish", "1", scratch / "content"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = scratch / (std::string(c.name) + ".out");
    relaytest::ProcessOptions options;
    options.arguments = c.arguments;
    options.outputFile = output;
    const pid_t pid = relaytest::StartProcess(c.program, options);
    ASSERT_TRUE(relaytest::EventuallyTrue([&] { return PrintedPort(relaytest::ReadIfThere(output)) != 0; }))
        << relaytest::ReadIfThere(output);
    const int port = PrintedPort(relaytest::ReadIfThere(output));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    for (const Request& r : requests) {
      if (r.parentOnly && !c.parent) continue;
      SCOPED_TRACE(r.method + " " + r.target);
      if (r.raw) {
        EXPECT_EQ(SendRawHead(port, r.method + " " + r.target + "\r\nHost: 127.0.0.1\r\n\r\n"), r.status);
      } else {
        EXPECT_EQ(Send(r.method, base + (r.target == "*" ? "/" : r.target), r.body, r.target == "*" ? "*" : ""),
                  r.status);
      }
      const std::string line = "http " + r.method + " " + r.target + " (" + std::to_string(r.body.size()) +
                               " bytes) " + std::to_string(r.status) + "\n";
      EXPECT_TRUE(relaytest::EventuallyTrue([&] { return relaytest::Contains(relaytest::ReadIfThere(output), line); }))
          << line << relaytest::ReadIfThere(output);
    }
    EXPECT_EQ(relaytest::SignalAndWaitForExit(pid, SIGTERM), 0) << relaytest::ReadIfThere(output);
  }
}

}  // namespace stand_in_tools_test
