#pragma once
// The deployment maker: signed site mastheads made from the test PKI, the way
// a deployment's server publishes them. The demo deployment (`make run`) and
// the tests use it.
//
//   deployment::MastheadOptions options;
//   options.pkiDirectory = "build/test-pki";
//   options.site = "actionsite";
//   std::string masthead = deployment::MakeMasthead(options);
//
// An action-site masthead is signed by the PKI's "actionsite" certificate and
// carries the registrar below it, so its chain ends at the SHA-256 built-in
// root; a repository-site masthead is signed by "repositorysite" under the
// repository registrar. The headers the relay reads (site name, gather URL,
// organization, masthead version, update frequency) come from the signer's
// certificate; an operator list part names the PKI's operators.
//
// Like the test PKI it is built on the crypto library alone, never on the
// relay's own code, so it is an independent source of what that code reads.
// Options make the variants tests need: another digest, headers dropped or
// added, another signer.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace deployment {

class DeploymentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MastheadOptions {
  std::string pkiDirectory;
  // "actionsite" or "repositorysite": the signer and its registrar.
  std::string site = "actionsite";
  // "sha256", "sha384" or "sha1".
  std::string digest = "sha256";
  // Extra header lines of the signed content, in order ("x-vlt-require-fips-cryptography", "1").
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  // Headers (lower-case names) left out of the defaults.
  std::vector<std::string> omitHeaders;
  // Another signer: PKI names ("operator-admin") of a certificate and its key,
  // and of the certificates carried with it (default: the site's registrar).
  std::string signerName;
  std::vector<std::string> chainNames;
  // Leave out the operator-list part.
  bool withoutOperatorList = false;
  // The text of an "Encryption-Certificate" part (a PEM certificate, or
  // anything a test needs); empty: no such part.
  std::string encryptionCertificatePart;
};

// The signed masthead (a multipart/signed MIME message, CR LF line ends).
std::string MakeMasthead(const MastheadOptions& options);
// The same, written to a file (through a temporary file and a rename).
void WriteMasthead(const MastheadOptions& options, const std::string& path);

// Any MIME content as a multipart/signed message with a detached PKCS#7
// signature by the PKI's named signer, carrying the named certificates.
std::string SignMessage(const std::string& pkiDirectory, const std::string& signerName,
                        const std::vector<std::string>& chainNames, const std::string& content,
                        const std::string& digest = "sha256");

// A site file list: list header lines and one part per entry, each a block
// of field lines; signed when a signer is named.
struct FileListOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::vector<std::pair<std::string, std::string>>> entries;
  std::string boundary = "file-list-part";
  std::string pkiDirectory;
  std::string signerName;
  std::vector<std::string> chainNames;
  std::string digest = "sha256";
};
std::string MakeFileList(const FileListOptions& options);
// Several messages (lists, signed lists, collections) as one collection.
std::string MakeCollection(const std::vector<std::string>& messages, const std::string& boundary);

}  // namespace deployment
