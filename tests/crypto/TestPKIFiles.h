#pragma once
// The build's test PKI (made by the test PKI tool once per build tree):
// certificates, keys and lists by file stem, read with the library directly.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

#include "crypto/setup/CryptoOwners.h"

namespace testsupport {

inline std::string PKIFile(const std::string& name) { return std::string(VLT_TEST_PKI_DIR) + "/" + name; }

template <class T, class Read>
T ReadPEMFile(const std::string& path, Read read) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("missing test PKI file " + path);
  T value(read(f));
  std::fclose(f);
  if (!value) throw std::runtime_error("unreadable test PKI file " + path);
  return value;
}

// NAME.pem, NAME.key and NAME.crl.pem of the test PKI.
inline X509Ptr PKICertificate(const std::string& stem) {
  return ReadPEMFile<X509Ptr>(PKIFile(stem + ".pem"), [](FILE* f) { return PEM_read_X509(f, nullptr, nullptr, nullptr); });
}
inline EVPKeyPtr PKIKey(const std::string& stem) {
  return ReadPEMFile<EVPKeyPtr>(PKIFile(stem + ".key"),
                                [](FILE* f) { return PEM_read_PrivateKey(f, nullptr, nullptr, nullptr); });
}
inline X509CRLPtr PKIRevocationList(const std::string& stem) {
  return ReadPEMFile<X509CRLPtr>(PKIFile(stem + ".crl.pem"),
                                 [](FILE* f) { return PEM_read_X509_CRL(f, nullptr, nullptr, nullptr); });
}

}  // namespace testsupport
