#pragma once
// SkeinTrackerPlugIn: the HTTP side of peer sharing at "file-request-tracker"
// and "site-request-tracker". Each POST carries one message and is answered
// with one message ("application/octet-stream") on a thread of its own; any
// other method gets 405 "Only POSTs are allowed". The exchange itself is
// SkeinTracker's.
//
//   table.Register(std::make_unique<SkeinTrackerPlugIn>(requests, notifier, lookup));
//
// A message speaks for the computer bound to its connection
// (registration/BoundComputer.h); a message naming another computer gets 403.
#include <cstdint>
#include <memory>

#include "http/server/HTTPPlugIn.h"
#include "peershare/SkeinTracker.h"

class HTTPPlugInInterface;

class SkeinTrackerPlugIn : public HTTPPlugIn {
 public:
  // Bodies are read whole before parsing; one longer than this is refused
  // with 400. A report of a large peer cache (64-byte hashes) still fits
  // some 15,000 files.
  static constexpr std::uint64_t BodyLimit = 1 << 20;

  SkeinTrackerPlugIn(SkeinRequestManager& requests, SkeinNotifier& notifier, GatheredSiteLookup gatheredSites,
                     SkeinTrackerOptions options = SkeinTrackerOptions());

  void HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) override;

  SkeinTracker& Tracker() { return tracker_; }

 private:
  SkeinRequestManager& requests_;
  SkeinTracker tracker_;
};
