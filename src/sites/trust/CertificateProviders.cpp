/*
 * Supplies extra trusted certificates through a process-wide, locked registry of providers. The
 * file-based provider does all its reading and checking in its constructor, so one that exists
 * holds a certificate, and later requests only copy it.
 */
#include "sites/trust/CertificateProviders.h"

#include <algorithm>

#include "crypto/x509/Certificates.h"
#include "sites/trust/SiteCertificates.h"
#include "platform/files/FileStats.h"
#include "sites/masthead/Masthead.h"

FileDeploymentCertificateProvider::FileDeploymentCertificateProvider(const FileLocation& masthead) {
  FileStats stats;
  FileStats::Query(stats, masthead);
  if (!stats.Exists()) throw CertificateProviderInitFailed();
  Masthead record;
  try {
    record.LoadFromFile(masthead, ActionSiteMastheads);
  } catch (...) {
    // Whatever the load throws, callers see one exception type.
    throw CertificateProviderInitFailed();
  }
  // Chain 0 may be asked for only when at least one signer chain was accepted.
  if (record.Signatures.AcceptedChainCount() == 0) throw CertificateProviderInitFailed();
  X509* site = ChainCertificateTwoBelowRoot(record.Signatures.AcceptedChain(0));
  if (site == nullptr) throw CertificateProviderInitFailed();
  // The site certificate is borrowed from a chain of the local record, which is gone when the
  // constructor ends, so a copy is kept.
  certificate_ = DuplicateX509(site);
}

X509Ptr FileDeploymentCertificateProvider::GetCertificate() { return DuplicateX509(certificate_.get()); }

CertificateProviderRegistry& CertificateProviderRegistry::Instance() {
  static CertificateProviderRegistry registry;
  return registry;
}

std::shared_ptr<CertificateProvider> CertificateProviderRegistry::Register(
    std::unique_ptr<CertificateProvider> provider) {
  if (!provider) return {};
  std::shared_ptr<CertificateProvider> shared(std::move(provider));
  std::lock_guard<std::mutex> hold(mutex_);
  providers_.push_back(shared);
  return shared;
}

bool CertificateProviderRegistry::Unregister(const std::shared_ptr<CertificateProvider>& provider) {
  if (!provider) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  // Matches by object identity: a different provider with the same certificate is not removed.
  const auto it = std::find_if(providers_.begin(), providers_.end(),
                               [&](const std::shared_ptr<CertificateProvider>& p) { return p.get() == provider.get(); });
  if (it == providers_.end()) return false;
  // Drops only the registry's share; callers that still hold the provider can go on using it.
  providers_.erase(it);
  return true;
}

std::shared_ptr<CertificateProvider> CertificateProviderRegistry::First() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return providers_.empty() ? nullptr : providers_.front();
}

std::vector<std::shared_ptr<CertificateProvider>> CertificateProviderRegistry::GetAll() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return providers_;
}
