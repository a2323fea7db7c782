// vlt-stand-in-parent [--delay SECONDS] <fixture folder> [port] [certificate key [client CA]]:
// a stand-in parent on 127.0.0.1 for the demo deployment. Prints "port <n>"
// once it listens, then one line per request it receives, with the status it
// answered, whatever answered it ("http GET /missing.txt (0 bytes) 404");
// stops on SIGINT or SIGTERM. With --delay it answers every request only
// after that many seconds (a slow parent).
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>

#include "StandInParent.h"

int main(int argc, char** argv) {
  int delaySeconds = 0;
  if (argc > 2 && std::string(argv[1]) == "--delay") {
    delaySeconds = std::atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc < 2 || delaySeconds < 0) {
    std::cerr << "usage: vlt-stand-in-parent [--delay SECONDS] <fixture folder> [port] [certificate key [client CA]]\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int port = argc > 2 ? std::atoi(argv[2]) : 0;
  const std::string certificate = argc > 4 ? argv[3] : "";
  const std::string key = argc > 4 ? argv[4] : "";
  const std::string ca = argc > 5 ? argv[5] : "";
  std::mutex output;
  standin::RequestHooks hooks;
  hooks.onAnswered = [&output](const standin::AnsweredRequest& r) {
    std::lock_guard<std::mutex> hold(output);
    std::cout << standin::DescribeAnsweredRequest(r) << std::endl;
  };
  // Uploads are answered and counted; their bytes are not kept in memory.
  hooks.keepUploadBodies = false;
  // Given to the constructor: the server serves from the moment it listens.
  standin::StandInParent parent(argv[1], certificate, key, ca, port, "127.0.0.1", std::move(hooks));
  parent.DelayAnswers(std::chrono::seconds(delaySeconds));
  {
    std::lock_guard<std::mutex> hold(output);
    std::cout << "port " << parent.Port() << std::endl;
  }
  int signal = 0;
  sigwait(&signals, &signal);
  return 0;
}
