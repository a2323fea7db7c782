#include "crypto/setup/CryptoConstants.h"

#include <mutex>
#include <shared_mutex>

#include "platform/threads/Locks.h"

namespace {

struct CipherList {
  std::shared_mutex lock;
  CopiedUString<UTF8> text{MakeRef(DefaultTLSCipherList)};
};

CipherList& TheCipherList() {
  static CipherList list;
  return list;
}

// Both exist before main, so before any thread of the run sequence.
[[maybe_unused]] RecursiveLock& earlyBundleLock = ExtendedCaBundleLock();
[[maybe_unused]] CipherList& earlyCipherList = TheCipherList();

}  // namespace

RecursiveLock& ExtendedCaBundleLock() {
  static RecursiveLock lock;
  return lock;
}

CopiedUString<UTF8> GetCipherListText() {
  CipherList& list = TheCipherList();
  std::shared_lock<std::shared_mutex> hold(list.lock);
  return list.text;
}

void SetCipherListText(UStringRef<UTF8> text) {
  CopiedUString<UTF8> copy(text);
  CipherList& list = TheCipherList();
  std::unique_lock<std::shared_mutex> hold(list.lock);
  list.text = std::move(copy);
}
