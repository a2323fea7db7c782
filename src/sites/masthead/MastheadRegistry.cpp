/*
 * Keeps mastheads in a list guarded by one recursive mutex and searches it linearly. Adding
 * removes any record with the same key before appending, so a gather URL occurs at most once.
 * Lookups return copies made under the lock, or throw when nothing matches.
 */
#include "sites/masthead/MastheadRegistry.h"

#include <string>

#include "foundation/text/Format.h"

namespace {

// Folds only A to Z; every other byte must be identical, so a trailing slash makes a different
// key.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Renders in two steps: the looked-up text goes into the inner template, and that result replaces
// {error}. Being noreturn, it lets the lookups end without a return statement.
[[noreturn]] void ThrowMissing(const char* innerTemplate, std::string_view looked) {
  const CopiedUString<UTF8> inner = RenderFormatText(MakeRef(innerTemplate), MakeRef(looked));
  const CopiedUString<UTF8> message = RenderFormatText(MakeRef("Masthead does not exist - {error}"), inner.Ref());
  throw MastheadDoesNotExistException(message.Ref());
}

}  // namespace

MastheadRegistry& MastheadRegistry::Instance() {
  // Constructed on first use; the language makes this initialization thread-safe.
  static MastheadRegistry registry;
  return registry;
}

bool MastheadRegistry::Contains(std::string_view gatherURL) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const Masthead& m : records_) {
    if (SameKey(m.Headers.GatherURL.View(), gatherURL)) return true;
  }
  return false;
}

// The caller must already hold mutex_. Removing an unknown URL does nothing.
void MastheadRegistry::RemoveLocked(std::string_view gatherURL) {
  records_.remove_if([gatherURL](const Masthead& m) { return SameKey(m.Headers.GatherURL.View(), gatherURL); });
}

Masthead MastheadRegistry::Add(const Masthead& masthead) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string key(masthead.Headers.GatherURL.View());
  RemoveLocked(key);
  records_.emplace_back(masthead);
  return masthead;
}

Masthead MastheadRegistry::LoadFromFile(const FileLocation& location, AcceptableMastheadTypes types) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Masthead loaded;
  loaded.LoadFromFile(location, types);
  // Add locks the mutex this thread already holds, so the mutex has to be recursive. A load that
  // throws never gets here.
  return Add(loaded);
}

Masthead MastheadRegistry::FindByURL(std::string_view gatherURL) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const Masthead& m : records_) {
    if (SameKey(m.Headers.GatherURL.View(), gatherURL)) return m;
  }
  ThrowMissing("URL: {url}", gatherURL);
}

Masthead MastheadRegistry::FindBySiteName(std::string_view siteName) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Site names need not be unique, so the record added earliest wins; adding a record again moves
  // it to the end.
  for (const Masthead& m : records_) {
    if (m.Headers.SiteName.View() == siteName) return m;
  }
  ThrowMissing("SiteName: {siteName}", siteName);
}

void MastheadRegistry::Remove(std::string_view gatherURL) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RemoveLocked(gatherURL);
}

void MastheadRegistry::Clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  records_.clear();
}
