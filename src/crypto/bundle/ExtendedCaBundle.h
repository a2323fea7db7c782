#pragma once
// The extended CA bundle: the one PEM file that upstream downloads from
// servers other than the parent verify their servers against. It joins, in
// this order, the administrator's certificate files (the product's trusted
// download certificates directory, then the custom directory, then the
// deprecated single custom file), the product's own certificates and the
// deployment's default bundle; source files are copied byte for byte.
//
//   ExtendedCaBundleManager bundle(sources, stopEvent);
//   bundle.Start();                              // rebuild now, then check every minute
//   options.caFile = bundle.CaFileForDownloads();
//
// A pass rebuilds the file when it is missing or when any source changed: a
// file added, removed, replaced or touched, a setting that names another
// file or directory, the switch that leaves the default bundle out. The new
// file is written under a temporary name and renamed into place, so a
// transfer sees the old bundle or the new one, never a part; the bundle
// lock covers only that swap, never the reading of the sources.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/locations/FileLocation.h"

class Event;

// Where the bundle's parts come from; read at every pass.
class ExtendedCaBundleSources {
 public:
  virtual ~ExtendedCaBundleSources() = default;
  // "ca-bundle-extended.crt" in the server storage folder.
  virtual FileLocation ExtendedBundleLocation() const = 0;
  // The deployment's "ca-bundle.crt".
  virtual FileLocation DefaultBundleLocation() const = 0;
  virtual FileLocation AppCertificatesDirectory() const = 0;
  // Empty when not set.
  virtual FileLocation CustomCertificatesDirectory() const = 0;
  virtual FileLocation CustomCertificateFile() const = 0;
  virtual bool IgnoreDefaultCertificates() const = 0;
  // The product's certificates in PEM form, each followed by "\n"; empty
  // when there are none.
  virtual std::string ProductCertificatesPEM() const = 0;
  // Downloads from the internet are allowed; otherwise nothing is built.
  virtual bool CheckInternet() const = 0;
};

class ExtendedCaBundleManager {
 public:
  static constexpr std::int64_t PassInterval = 60'000'000;

  ExtendedCaBundleManager(const ExtendedCaBundleSources& sources, Event& stop);
  // Ends the thread (whether or not the stop event was signalled) and
  // joins it.
  ~ExtendedCaBundleManager();
  ExtendedCaBundleManager(const ExtendedCaBundleManager&) = delete;
  ExtendedCaBundleManager& operator=(const ExtendedCaBundleManager&) = delete;

  // Starts the thread "ExtendedCaBundleManager": a pass at once, then one
  // after each minute until the stop event.
  void Start();

  // One check of the sources; true when it rebuilt the bundle and the
  // rebuild succeeded.
  bool RunPass();
  // Builds the bundle from the sources now. Failures are logged, never
  // thrown; the result is false after any of them (a missing default
  // bundle, a source that could not be read, the file not written).
  // Without any certificate of the administrator's or the product's no
  // bundle is left, and downloads use the default bundle.
  bool Rebuild();

  // The file a download verifies its server against: the extended bundle
  // when it is there, else the default bundle.
  FileLocation CaFileForDownloads() const;

 private:
  // What tells one state of the sources from another.
  std::string Fingerprint() const;
  void Run();

  const ExtendedCaBundleSources& sources_;
  Event& stop_;
  std::unique_ptr<Event> end_;
  std::string fingerprint_;
  bool built_ = false;
  std::thread thread_;
};
