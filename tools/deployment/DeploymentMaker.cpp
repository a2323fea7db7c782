#include "deployment/DeploymentMaker.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace deployment {
namespace {

struct FreeX509 {
  void operator()(X509* p) const { X509_free(p); }
};
struct FreeKey {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct FreeBIO {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct FreePKCS7 {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct FreeStack {
  void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); }
};
using X509Owner = std::unique_ptr<X509, FreeX509>;

[[noreturn]] void Fail(const std::string& what) {
  char detail[256] = {};
  ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
  throw DeploymentError(what + (detail[0] != '\0' ? std::string(": ") + detail : std::string()));
}

std::unique_ptr<BIO, FreeBIO> OpenFile(const std::string& path) {
  std::unique_ptr<BIO, FreeBIO> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) Fail("cannot open " + path);
  return bio;
}

X509Owner ReadCertificate(const std::string& pki, const std::string& name) {
  auto bio = OpenFile(pki + "/" + name + ".pem");
  X509Owner cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) Fail("cannot read certificate " + name);
  return cert;
}

std::unique_ptr<EVP_PKEY, FreeKey> ReadKey(const std::string& pki, const std::string& name) {
  auto bio = OpenFile(pki + "/" + name + ".key");
  std::unique_ptr<EVP_PKEY, FreeKey> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) Fail("cannot read key " + name);
  return key;
}

// The value after `prefix` of the certificate's first "name" entry with it.
std::string Field(X509* cert, const std::string& prefix) {
  const X509_NAME* name = X509_get_subject_name(cert);
  for (int i = X509_NAME_get_index_by_NID(name, NID_name, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_name, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    const std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                            static_cast<std::size_t>(ASN1_STRING_length(data)));
    if (value.compare(0, prefix.size(), prefix) == 0) return value.substr(prefix.size());
  }
  return {};
}

std::string Entry(X509* cert, int nid) {
  const X509_NAME* name = X509_get_subject_name(cert);
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
}

const EVP_MD* Digest(const std::string& name) {
  if (name == "sha256") return EVP_sha256();
  if (name == "sha384") return EVP_sha384();
  if (name == "sha1") return EVP_sha1();
  throw DeploymentError("unknown digest " + name);
}

// The signed content: a multipart/related entity of the masthead type whose
// headers are the masthead's settings. CR LF line ends and no line break at
// the end, as S/MIME signs it.
std::string Content(const MastheadOptions& o, X509* siteCertificate) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"x-corvin-site-name", Field(siteCertificate, "Sitename:")},
      {"x-corvin-site-gather-url", Field(siteCertificate, "GatherURL:")},
      {"organization", Entry(siteCertificate, NID_organizationName)},
      {"x-corvin-site-masthead-version", "2"},
      {"x-corvin-site-update-frequency", "Day"},
      {"x-corvin-site-serial-number", "1"},
  };
  std::erase_if(headers, [&](const auto& h) {
    return std::find(o.omitHeaders.begin(), o.omitHeaders.end(), h.first) != o.omitHeaders.end();
  });
  std::ostringstream out;
  out << "Content-Type: multipart/related; type=\"Application/x-Corvin-Site-Masthead\"; boundary=\"masthead-part\"\r\n";
  for (const auto& [name, value] : headers) out << name << ": " << value << "\r\n";
  for (const auto& [name, value] : o.extraHeaders) out << name << ": " << value << "\r\n";
  out << "\r\n--masthead-part\r\n";
  if (!o.withoutOperatorList) {
    out << "Content-Type: text/plain\r\nContent-ID: Operator-List\r\n\r\n"
        << "version=2\r\n"
        << ":seq=1:cn=Admin%20Operator:type=Administrator:dbname=admin:actions=Enable:dbis=false:\r\n"
        << ":seq=2:cn=Master%20Operator:type=Master%20Operator:dbname=master:actions=Enable:dbis=false:\r\n"
        << "\r\n--masthead-part\r\n";
  }
  if (!o.encryptionCertificatePart.empty()) {
    // Lines end in CR LF like the rest of the content (PEM files end theirs
    // in LF).
    std::string part;
    for (std::size_t i = 0; i < o.encryptionCertificatePart.size(); ++i) {
      const char c = o.encryptionCertificatePart[i];
      if (c == '\n' && (i == 0 || o.encryptionCertificatePart[i - 1] != '\r')) part += '\r';
      part += c;
    }
    while (!part.empty() && (part.back() == '\n' || part.back() == '\r')) part.pop_back();
    out << "Content-Type: text/plain\r\nContent-ID: Encryption-Certificate\r\n\r\n" << part
        << "\r\n--masthead-part\r\n";
  }
  out << "Content-Type: text/plain\r\n\r\nTest deployment site masthead.\r\n--masthead-part--";
  return out.str();
}

}  // namespace

std::string MakeMasthead(const MastheadOptions& o) {
  if (o.site != "actionsite" && o.site != "repositorysite") throw DeploymentError("unknown site " + o.site);
  const std::string signerName = o.signerName.empty() ? o.site : o.signerName;
  std::vector<std::string> chainNames = o.chainNames;
  if (chainNames.empty() && o.signerName.empty()) {
    chainNames = {o.site == "actionsite" ? "actionsite-registrar-sha256" : "repository-registrar"};
  }
  X509Owner site = ReadCertificate(o.pkiDirectory, o.site);
  return SignMessage(o.pkiDirectory, signerName, chainNames, Content(o, site.get()), o.digest);
}

std::string SignMessage(const std::string& pkiDirectory, const std::string& signerName,
                        const std::vector<std::string>& chainNames, const std::string& content,
                        const std::string& digest) {
  X509Owner signer = ReadCertificate(pkiDirectory, signerName);
  auto key = ReadKey(pkiDirectory, signerName);
  std::unique_ptr<STACK_OF(X509), FreeStack> carried(sk_X509_new_null());
  for (const std::string& name : chainNames) {
    if (sk_X509_push(carried.get(), ReadCertificate(pkiDirectory, name).release()) == 0) Fail("stack");
  }

  std::unique_ptr<BIO, FreeBIO> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  const int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_PARTIAL;
  std::unique_ptr<PKCS7, FreePKCS7> p7(PKCS7_sign(nullptr, nullptr, carried.get(), nullptr, flags));
  if (!p7) Fail("PKCS7_sign");
  if (PKCS7_sign_add_signer(p7.get(), signer.get(), key.get(), Digest(digest), flags) == nullptr) {
    Fail("PKCS7_sign_add_signer");
  }
  if (PKCS7_final(p7.get(), data.get(), flags) != 1) Fail("PKCS7_final");

  std::unique_ptr<BIO, FreeBIO> again(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  std::unique_ptr<BIO, FreeBIO> out(BIO_new(BIO_s_mem()));
  if (SMIME_write_PKCS7(out.get(), p7.get(), again.get(), PKCS7_DETACHED | PKCS7_BINARY) != 1) {
    Fail("SMIME_write_PKCS7");
  }
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(out.get(), &bytes);
  std::string text(bytes, static_cast<std::size_t>(length));
  // OpenSSL ends the header lines with LF only; the relay reads either, and
  // CR LF is what a deployment's server writes.
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf += '\r';
    crlf += text[i];
  }
  return crlf;
}

std::string MakeFileList(const FileListOptions& o) {
  std::string list = "Content-Type: multipart/x-directory2; boundary=\"" + o.boundary + "\"\r\n";
  for (const auto& [name, value] : o.headers) list += name + ": " + value + "\r\n";
  list += "\r\n";
  for (const auto& entry : o.entries) {
    list += "--" + o.boundary + "\r\n\r\n";
    for (const auto& [name, value] : entry) list += name + ": " + value + "\r\n";
    list += "\r\n";
  }
  list += "--" + o.boundary + "--\r\n";
  if (o.signerName.empty()) return list;
  return SignMessage(o.pkiDirectory, o.signerName, o.chainNames, list, o.digest);
}

std::string MakeCollection(const std::vector<std::string>& messages, const std::string& boundary) {
  std::string out = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const std::string& m : messages) out += "--" + boundary + "\r\n" + m + "\r\n";
  out += "--" + boundary + "--\r\n";
  return out;
}

void WriteMasthead(const MastheadOptions& options, const std::string& path) {
  const std::string text = MakeMasthead(options);
  const std::string temporary = path + ".new";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.flush();
    if (!file) throw DeploymentError("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw DeploymentError("cannot rename to " + path);
}

}  // namespace deployment
