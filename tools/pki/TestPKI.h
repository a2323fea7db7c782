#pragma once
// The test PKI: makes a deployment's whole certificate tree from nothing, as
// PEM and DER files in a directory the caller names. Used by the build (the
// built-in certificate pairs compiled into the relay), by the tests and by
// the demo deployment.
//
//   testpki::Options options;
//   options.outputDirectory = "/tmp/pki";
//   testpki::MakeDeployment(options);   // throws testpki::PKIError
//
// It is built on the crypto library alone, not on the relay's own crypto
// code, so that it can run before that code is built and serve as an
// independent source of the files that code must read.
//
// Files written (every certificate as NAME.pem and NAME.der, every key as
// NAME.key in unencrypted PKCS#8 PEM, every revocation list as NAME.crl.pem
// and NAME.crl.der):
//
//   root-sha1, root-sha256, root-sha384      self-signed "Root Certificate"
//   builtin-roots.pem                        the three roots, in that order
//   actionsite-registrar-sha1/-sha256/-sha384  "ActionSite Registrar:" CAs
//   builtin-registrars.pem                   the three registrars, in that order
//   keystone-registrar, repository-registrar "KeystoneSite Registrar:",
//                                            "Deployment Repository Site Registrar:"
//   actionsite                               site certificate (GatherURL:,
//                                            Server:, Sitename:, Hash: fields)
//   actionsite-sha384                        the same site under the SHA-384
//                                            registrar
//   repositorysite                           site certificate under the
//                                            repository registrar
//   operator-admin, operator-master          operators ("Type:" fields)
//   operator-revoked                         revoked by actionsite.crl
//   operator-indirect                        revoked by indirect.crl
//   custom-site-owner, custom-site-user      custom-site role extensions
//   role-signer                              operator without a role
//   role-owner-by-admin, -by-master, -critical,
//   role-user-by-owner, -by-user             role certificates with role-signer's
//                                            subject, issued by the named
//                                            certificate ("-critical": the
//                                            role extension marked critical)
//   role-owner-other-subject                 owner role for another subject
//   encryption                               the reports' encryption certificate
//   client, client-customca, client-expired,
//   client-expired-unversioned, client-not-yet-valid
//                                            client certificates with the
//                                            version / custom-CA extensions
//   client-computer                          a client certificate naming
//                                            "ComputerID:4242"
//   actionsite.crl                           direct list of the site certificate
//   indirect.crl                             list of the site certificate
//                                            that carries an indirect list for
//                                            the registrar and its supporting
//                                            certificates
//   role-revoked-by-site, role-revoked-by-outsider
//                                            indirect lists revoking
//                                            role-owner-by-admin, signed by
//                                            actionsite / repositorysite
//   encryption-revoked-by-site, -by-operator, -unsupported
//                                            indirect lists revoking encryption,
//                                            signed by actionsite / operator-admin
//                                            / actionsite without its certificate
//                                            among the supporting ones
//   pair-1a .. pair-4b, builtin-pairs.pem    the four built-in certificate
//                                            pairs (slot order 1a,1b,...,4b)
//   pair-N-leaf                              issued under pair-Na's subject
//                                            with pair N's key
//
// Profile "builtin" writes only the pairs, their issuer and builtin-pairs.pem
// (and the roots and the action-site registrars), which is all a build needs.
#include <stdexcept>
#include <string>

namespace testpki {

class PKIError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string outputDirectory;
  // "full" (everything listed above) or "builtin".
  std::string profile = "full";
  // Size of every generated RSA key.
  int keyBits = 2048;
};

// The system's private object identifiers as dotted text.
inline constexpr const char* kPrivateArc = "1.3.6.1.4.1.1726455";
inline constexpr const char* kIndirectRevocationListOID = "1.3.6.1.4.1.1726455.4";
inline constexpr const char* kCustomSiteOwnerOID = "1.3.6.1.4.1.1726455.6.1";
inline constexpr const char* kCustomSiteUserOID = "1.3.6.1.4.1.1726455.6.2";
inline constexpr const char* kCRLSupportingCertificatesOID = "1.3.6.1.4.1.1726455.7";
inline constexpr const char* kClientCertificateVersionOID = "1.3.6.1.4.1.1726455.13";
inline constexpr const char* kUsedCustomCertificateAuthorityOID = "1.3.6.1.4.1.1726455.14";

// Makes the directory (and its parents) and writes the files of the profile.
void MakeDeployment(const Options& options);

}  // namespace testpki
