// The diagnostics page as an administrator sees it: headless Chromium logs in
// to the real VLTRelay over HTTPS and the test reads the rendered document
// (not pixels): the page's sections, its script from the document root, the
// session cookie hidden from scripts. A screenshot is written beside the test
// for the reader.
//
// Chromium is driven over its DevTools pipe (file descriptors 3 and 4, one
// JSON message per NUL-terminated record), so no library is needed. Skipped,
// with the reason, when the machine has no chromium.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "RelayProcess.h"
#include "foundation/streams/Codecs.h"

namespace diagnostics_browser_test {

using namespace relaytest;

constexpr const char* Password = "Br0wser \"pass\"";

std::string FindChromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

std::string JSONString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The text of a string member `"name":"..."` of a message whose strings
// hold no escapes (identifiers, Base64), or "".
std::string Member(const std::string& message, const std::string& name) {
  const std::string mark = "\"" + name + "\":\"";
  const std::size_t at = message.find(mark);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + mark.size();
  return message.substr(begin, message.find('"', begin) - begin);
}

class Chromium {
 public:
  Chromium(const std::string& program, const std::string& profile, const std::string& outputFile) {
    int toBrowser[2], fromBrowser[2];
    if (::pipe(toBrowser) != 0 || ::pipe(fromBrowser) != 0) return;
    std::vector<std::string> arguments = {program,
                                          "--headless=new",
                                          "--remote-debugging-pipe",
                                          "--user-data-dir=" + profile,
                                          "--no-first-run",
                                          "--no-default-browser-check",
                                          "--disable-gpu",
                                          "--disable-extensions",
                                          "--disable-dev-shm-usage",
                                          "--window-size=1200,1600",
                                          // The relay's certificate is the test PKI's, made for
                                          // this run; nothing else is visited.
                                          "--ignore-certificate-errors"};
    // Chromium's sandbox refuses to start as root, as CI containers run;
    // the browser visits only the test's own relay.
    if (::geteuid() == 0) arguments.push_back("--no-sandbox");
    arguments.push_back("about:blank");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toBrowser[0], 3);
      ::dup2(fromBrowser[1], 4);
      const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      for (int fd = 5; fd < 1024; ++fd) ::close(fd);
      std::vector<char*> argv;
      for (std::string& a : arguments) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    write_ = toBrowser[1];
    read_ = fromBrowser[0];
  }
  ~Chromium() {
    if (write_ >= 0) ::close(write_);
    if (read_ >= 0) ::close(read_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)WaitForExit(pid_);
    }
  }

  // Sends one command and returns its answer ("" when the browser is gone
  // or silent for a minute).
  std::string Call(const std::string& method, const std::string& params, const std::string& session = "") {
    const int id = nextId_++;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
    if (!session.empty()) message += ",\"sessionId\":\"" + session + "\"";
    message += "}";
    message.push_back('\0');
    if (::write(write_, message.data(), message.size()) != static_cast<ssize_t>(message.size())) return {};
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      const std::string next = NextMessage();
      if (next.empty() || next.rfind(prefix, 0) == 0) return next;
    }
  }

  // Runs the script (an expression, awaited) in the page and returns its
  // value as text; "" when it failed (for example while the page changes).
  std::string Evaluate(const std::string& session, const std::string& expression) {
    const std::string wrapped = "(async () => { const v = await (" + expression +
                                "); return btoa(unescape(encodeURIComponent(String(v)))); })()";
    const std::string answer = Call("Runtime.evaluate",
                                    "{\"expression\":" + JSONString(wrapped) +
                                        ",\"awaitPromise\":true,\"returnByValue\":true}",
                                    session);
    if (answer.find("\"exceptionDetails\"") != std::string::npos) return {};
    const std::vector<std::uint8_t> bytes = Base64Decode(MakeRef(Member(answer, "value")));
    return std::string(bytes.begin(), bytes.end());
  }

  bool Started() const { return pid_ > 0 && read_ >= 0; }

 private:
  std::string NextMessage() {
    for (;;) {
      const std::size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        std::string message = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return message;
      }
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return {};
      char chunk[65536];
      const ssize_t n = ::read(read_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int write_ = -1;
  int read_ = -1;
  int nextId_ = 1;
  std::string buffer_;
};

// A promise in the page that settles true once the condition holds, or
// false after 20 seconds.
std::string WaitFor(const std::string& condition) {
  return "new Promise(done => { const start = Date.now(); (function poll() { try { if (" + condition +
         ") return done(true); } catch (e) {} if (Date.now() - start > 20000) return done(false); "
         "setTimeout(poll, 25); })(); })";
}

class DiagnosticsBrowser : public RelayProcessTest {
 protected:
  // HTTPS with the test's certificates, the diagnostics page behind the
  // password.
  void WriteDiagnosticsConfig() {
    InstallClientCertificates();
    WriteMasthead();
    WriteConfig(Setting("VLTRelay", "Diagnostics", "Enable", "1") +
                Setting("VLTRelay", "Diagnostics", "Password", Password));
  }
  // The session of a new blank page of the browser; "" when there is none.
  static std::string OpenPage(Chromium& browser) {
    if (!browser.Started()) return {};
    const std::string target = Member(browser.Call("Target.createTarget", "{\"url\":\"about:blank\"}"), "targetId");
    if (target.empty()) return {};
    return Member(browser.Call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}"),
                  "sessionId");
  }
};

TEST_F(DiagnosticsBrowser, AdministratorLogsInAndSeesThePage) {
  const std::string program = FindChromium();
  if (program.empty()) GTEST_SKIP() << "chromium is not installed; scripts/install-deps.sh installs it";

  WriteDiagnosticsConfig();
  Start();

  Chromium browser(program, root_ / "chromium-profile", root_ / "chromium.log");
  const std::string session = OpenPage(browser);
  ASSERT_FALSE(session.empty()) << ReadIfThere(root_ / "chromium.log");

  const std::string base = "https://127.0.0.1:" + std::to_string(port_);
  browser.Call("Page.navigate", "{\"url\":\"" + base + "/rd\"}", session);
  ASSERT_EQ(browser.Evaluate(session, WaitFor("document.querySelector('input[name=password]')")), "true")
      << ReadIfThere(root_ / "chromium.log");
  EXPECT_EQ(browser.Evaluate(session, "document.title"), "Relay Diagnostics Login page");
  browser.Evaluate(session,
                   "(() => { document.querySelector('input[name=password]').value = " + JSONString(Password) +
                       "; document.querySelector('form').submit(); return 'sent'; })()");

  // The form's answer replaces the document; until then an evaluation may
  // meet the page in between and fail, so it is asked again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string loaded;
  while ((loaded = browser.Evaluate(session, WaitFor("document.querySelector('.versioninfo')"))) != "true" &&
         std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_EQ(loaded, "true") << ReadIfThere(root_ / "chromium.log");

  EXPECT_EQ(browser.Evaluate(session, "document.title"), "Relay Diagnostics");
  EXPECT_EQ(browser.Evaluate(session, "document.querySelector('.titletext').textContent"), "Relay Diagnostics");
  EXPECT_EQ(browser.Evaluate(session, "document.querySelectorAll('.settingsection').length"), "7");
  EXPECT_EQ(browser.Evaluate(session, "document.querySelector('.sectiontitle').textContent"),
            "Relay Status Information");
  // HttpOnly: the session cookie is out of the page scripts' reach.
  EXPECT_EQ(browser.Evaluate(session, "document.cookie"), "");
  // The script came from the document root and its toggle, clicked, opens
  // a section: the page's inline handlers and styles pass its policy.
  EXPECT_EQ(browser.Evaluate(session,
                             "getComputedStyle(document.querySelector('#GatherSettingsSection "
                             ".settingsectionbody')).display"),
            "none");
  EXPECT_EQ(browser.Evaluate(session,
                             "(() => { document.querySelector('#GatherSettingsSection .togglecontrol').click(); return "
                             "document.querySelector('#GatherSettingsSection .settingsectionbody').style.display; })()"),
            "block");
  EXPECT_EQ(browser.Evaluate(session, "getComputedStyle(document.querySelector('.titletext')).fontWeight"), "700")
      << "the style sheet is applied";

  const std::string shot = Member(browser.Call("Page.captureScreenshot", "{\"format\":\"png\"}", session), "data");
  ASSERT_FALSE(shot.empty());
  const std::vector<std::uint8_t> png = Base64Decode(MakeRef(shot));
  const std::filesystem::path file = std::filesystem::absolute("diagnostics-page.png");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                              static_cast<std::streamsize>(png.size()));
  std::cout << "Diagnostics page screenshot: " << file.string() << std::endl;
  browser.Call("Browser.close", "{}");
}

// A file of the relay's origin that holds HTML (a mailbox file, say) is
// never rendered as a page there: its script would run with the
// administrator's diagnostics session.
TEST_F(DiagnosticsBrowser, AServedFileHoldingHTMLRunsNoScript) {
  const std::string program = FindChromium();
  if (program.empty()) GTEST_SKIP() << "chromium is not installed; scripts/install-deps.sh installs it";

  WriteDiagnosticsConfig();
  const std::string name = std::string(40, 'a');
  const std::string folder = Storage() + "/wwwrootvlt/mailbox/files/aa/aa";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/" + name) << "<html><head><title>quiet</title></head><body>"
                                        "<script>document.title = 'ran';</script></body></html>";
  Start();

  Chromium browser(program, root_ / "chromium-profile", root_ / "chromium.log");
  const std::string session = OpenPage(browser);
  ASSERT_FALSE(session.empty()) << ReadIfThere(root_ / "chromium.log");

  // A file the browser does not render would be saved: refused at once
  // instead, so the page stays where it was.
  browser.Call("Browser.setDownloadBehavior", "{\"behavior\":\"deny\"}");
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/mailbox/files/aa/aa/" + name;
  const std::string navigated = browser.Call("Page.navigate", "{\"url\":\"" + url + "\"}", session);
  ASSERT_FALSE(navigated.empty()) << ReadIfThere(root_ / "chromium.log");
  if (navigated.find("\"isDownload\":true") != std::string::npos) return;  // not rendered: nothing ran
  // Rendered: as text it runs nothing; as a page its script would have run.
  // An evaluation that meets the page in between fails and is asked again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string loaded;
  while ((loaded = browser.Evaluate(session, WaitFor("document.readyState === 'complete'"))) != "true" &&
         std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_EQ(loaded, "true") << navigated << ReadIfThere(root_ / "chromium.log");
  EXPECT_NE(browser.Evaluate(session, "document.title"), "ran") << navigated;
  EXPECT_EQ(browser.Evaluate(session, "document.documentElement.outerHTML").find("<title>quiet</title>"),
            std::string::npos)
      << "rendered as a page";
  browser.Call("Browser.close", "{}");
}

}  // namespace diagnostics_browser_test
