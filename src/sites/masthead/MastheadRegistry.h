#pragma once
// The process-wide store of verified mastheads, one per gather URL (compared
// ignoring ASCII case). Records go in and come out as copies, so no caller
// ever holds a reference into the store.
//
//   MastheadRegistry::Instance().LoadFromFile(location, SiteMastheads);
//   Masthead m = MastheadRegistry::Instance().FindByURL(url);
//
// Every operation holds one recursive lock for its whole duration, the file
// read and signature check of LoadFromFile included.
#include <list>
#include <mutex>
#include <string_view>

#include "foundation/errors/Exceptions.h"
#include "sites/masthead/Masthead.h"

// A lookup found nothing: "Masthead does not exist - URL: <url>" or
// "Masthead does not exist - SiteName: <name>".
class MastheadDoesNotExistException : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

class MastheadRegistry {
 public:
  static MastheadRegistry& Instance();

  bool Contains(std::string_view gatherURL) const;
  // Replaces any record with the same gather URL; the new one goes last.
  Masthead Add(const Masthead& masthead);
  // Loads and verifies the file, then adds it; a failing load leaves the
  // registry as it was.
  Masthead LoadFromFile(const FileLocation& location, AcceptableMastheadTypes types);
  Masthead FindByURL(std::string_view gatherURL) const;
  // The site name must match exactly, letter case included.
  Masthead FindBySiteName(std::string_view siteName) const;
  void Remove(std::string_view gatherURL);
  void Clear();

 private:
  void RemoveLocked(std::string_view gatherURL);
  mutable std::recursive_mutex mutex_;
  std::list<Masthead> records_;  // guarded by mutex_
};
