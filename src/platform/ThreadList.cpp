#include "platform/ThreadList.h"

void CallableFunction::Run() {
  try {
    function_();  // an empty function throws boost::bad_function_call
  } catch (...) {
    // Jobs report their own failures; the thread just ends.
  }
}

ThreadList::~ThreadList() {
  try {
    JoinAll();
  } catch (...) {
  }
}

void ThreadList::RunInNewThread(const boost::function<void()>& job) {
  ReapFinished();
  std::unique_ptr<Callable<void (*)()>> callable = std::make_unique<CallableFunction>(job);
  StartThread(callable);
}

void ThreadList::StartThread(std::unique_ptr<Callable<void (*)()>>& callable) {
  SharingPtr<Callable<void (*)()>> job(callable.release());
  Thread thread(*job);  // on failure the job is released with `job`
  entries_.push_back(Entry{thread, job});
}

void ThreadList::ReapFinished() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->thread.TryJoin()) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadList::JoinAll() {
  while (!entries_.empty()) {
    entries_.front().thread.Join();
    entries_.pop_front();
  }
}
