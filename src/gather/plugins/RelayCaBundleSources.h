#pragma once
// Where the relay's extended CA bundle comes from: the settings, the
// gathered support site's default bundle and the action-site masthead's
// certificate chains.
//
//   RelayCaBundleSources sources(gatherState, gatherOptions);
//   ExtendedCaBundleManager bundle(sources, stopEvent);
#include "crypto/bundle/ExtendedCaBundle.h"

class GatherOptionsManager;
class GatherState;

class RelayCaBundleSources : public ExtendedCaBundleSources {
 public:
  RelayCaBundleSources(GatherState& gatherState, const GatherOptionsManager& options)
      : gatherState_(gatherState), options_(options) {}

  FileLocation ExtendedBundleLocation() const override;
  // "ca-bundle.crt" of the gathered test support site, else of the support
  // site, else of the client's copies of those sites.
  FileLocation DefaultBundleLocation() const override;
  FileLocation AppCertificatesDirectory() const override;
  FileLocation CustomCertificatesDirectory() const override;
  FileLocation CustomCertificateFile() const override;
  bool IgnoreDefaultCertificates() const override;
  // The root, registrar and site certificate of every accepted signer chain
  // of the action-site masthead; empty without a masthead.
  std::string ProductCertificatesPEM() const override;
  bool CheckInternet() const override;

 private:
  GatherState& gatherState_;
  const GatherOptionsManager& options_;
};
