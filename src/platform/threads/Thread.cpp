#include "platform/threads/Thread.h"

#include <memory>
#include <string>

#include "foundation/system/CallbackRegistry.h"
#include "foundation/text/LocaleText.h"
#include "foundation/text/UString.h"

int ApplyMinimumStackSize(pthread_attr_t& attributes) {
  std::size_t size = 0;
  int rc = pthread_attr_getstacksize(&attributes, &size);
  if (rc == 0 && size < MinimumThreadStackSize) rc = pthread_attr_setstacksize(&attributes, MinimumThreadStackSize);
  return rc;
}

namespace {

// Destroys the thread attribute object on every path out of the constructor.
struct ThreadAttributes {
  pthread_attr_t value;
  ThreadAttributes() {
    const int rc = pthread_attr_init(&value);
    if (rc != 0) throw UnixPlatform::ThreadError(rc);
  }
  ~ThreadAttributes() { pthread_attr_destroy(&value); }
};

}  // namespace

Thread::Thread(Callable<void (*)()>& callable) {
  ThreadAttributes attributes;
  int rc = ApplyMinimumStackSize(attributes.value);
  if (rc != 0) throw UnixPlatform::ThreadError(rc);

  SharingPtr<ThreadState> state(new ThreadState(&callable));
  // The running thread holds a share of the block of its own, so the block
  // outlives the thread's last use of it even if every handle is dropped early.
  auto threadShare = std::make_unique<SharingPtr<ThreadState>>(state);
  pthread_t id = 0;
  rc = pthread_create(&id, &attributes.value, &Thread::Main, threadShare.get());
  if (rc != 0) throw UnixPlatform::ThreadError(rc);
  threadShare.release();  // now the thread's
  Assign(id, state);
}

void Thread::Assign(pthread_t id, SharingPtr<ThreadState> state) {
  id_ = id;
  state_ = state;
}

void* Thread::Main(void* argument) {
  std::unique_ptr<SharingPtr<ThreadState>> share(static_cast<SharingPtr<ThreadState>*>(argument));
  ThreadState& state = **share;
  state.callable->Run();
  // Release per-thread resources of the libraries before the thread ends.
  CallbackRegistry::Instance().CallAll();
  RecursiveLockGuard hold(state.lock);
  state.finished = true;
  return nullptr;
}

void Thread::Join() {
  if (id_ == 0) return;
  {
    RecursiveLockGuard hold(state_->lock);
    // pthread_join on a thread already joined is undefined (the identifier
    // may belong to a new thread by then); a second join through any copy of
    // the handle returns at once instead.
    if (state_->joined) return;
  }
  const int rc = pthread_join(id_, nullptr);
  if (rc != 0) throw UnixPlatform::ThreadError(rc);
  RecursiveLockGuard hold(state_->lock);
  state_->joined = true;
}

bool Thread::TryJoin() {
  if (id_ == 0) return true;
  {
    RecursiveLockGuard hold(state_->lock);
    if (!state_->finished) return false;
    if (state_->joined) return true;
  }
  Join();
  return true;
}

bool Thread::IsFinished() const {
  if (id_ == 0) return true;
  RecursiveLockGuard hold(state_->lock);
  return state_->finished;
}

namespace {

// The calling thread's display name, set up empty on first use and freed when
// the thread ends. Only its own thread ever reads it.
thread_local CopiedUString<UTF8> currentThreadName;

std::string ThreadIdText() { return std::to_string(static_cast<unsigned long long>(pthread_self())); }

}  // namespace

void SetCurrentThreadName(const char* name) {
  if (name == nullptr) {
    currentThreadName.Clear();
    return;
  }
  std::string local(name);
  local += " (";
  local += ThreadIdText();
  local += ")";
  currentThreadName = Local8BitToUTF8(MakeRef<Local8Bit>(local));
}

UStringRef<UTF8> GetCurrentThreadName() {
  // Computed once for an unnamed thread and kept: the log writer asks for
  // every line.
  if (currentThreadName.IsEmpty()) currentThreadName = CopiedUString<UTF8>(MakeRef<UTF8>(ThreadIdText()));
  return currentThreadName.Ref();
}
