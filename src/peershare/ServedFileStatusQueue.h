#pragma once
// ServedFileStatusQueue: carries the HTTP server's reports of served
// download files to the tracker database on a thread of its own.
//
// The reports come from the server's own thread after each pass of its
// poll loop; the database may wait for a clean-up's exclusive transaction
// without limit, and the server thread must never wait on it. So the hook
// only appends the list here and returns; the queue's thread applies the
// lists in the order they came (started before failed before completed
// within one pass, as the server reports them).
//
//   ServedFileStatusQueue queue(requests);
//   queue.Post(ServedFileEvent::Started, files);   // from the server thread
//   queue.WaitUntilIdle();                         // tests: everything applied
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "http/server/HTTPResponseSender.h"

class SkeinRequestManager;

enum class ServedFileEvent { Started, Failed, Completed };

class ServedFileStatusQueue {
 public:
  explicit ServedFileStatusQueue(SkeinRequestManager& requests);
  // Applies what is still queued, then ends the thread.
  ~ServedFileStatusQueue();
  ServedFileStatusQueue(const ServedFileStatusQueue&) = delete;
  ServedFileStatusQueue& operator=(const ServedFileStatusQueue&) = delete;

  void Post(ServedFileEvent event, const ServedFileList& files);
  // Returns once every list posted before the call has been applied.
  void WaitUntilIdle();

 private:
  void Run();

  SkeinRequestManager& requests_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::pair<ServedFileEvent, ServedFileList>> pending_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};
