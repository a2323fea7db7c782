#include "pki/TestPKI.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testpki {
namespace {

constexpr long kDay = 24L * 60 * 60;
constexpr long kYear = 365L * kDay;

struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCert {
  void operator()(X509* c) const { X509_free(c); }
};
struct FreeCRL {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
struct FreeName {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct FreeExt {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using CertPtr = std::unique_ptr<X509, FreeCert>;
using CRLPtr = std::unique_ptr<X509_CRL, FreeCRL>;
using NamePtr = std::unique_ptr<X509_NAME, FreeName>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, FreeExt>;
using BioPtr = std::unique_ptr<BIO, FreeBio>;

[[noreturn]] void Fail(const std::string& step) {
  std::string reasons;
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reasons += "; ";
    reasons += text;
  }
  throw PKIError("test PKI: " + step + " failed" + reasons);
}

void Check(bool ok, const std::string& step) {
  if (!ok) Fail(step);
}

// One certificate with its key, kept by its file stem.
struct Issued {
  KeyPtr key;
  CertPtr cert;
};

// A subject attribute: an attribute name or dotted OID, and its value.
struct Entry {
  std::string field;
  std::string value;
  // Forced string type, or 0 to take PrintableString where the value allows
  // it (re-issued deployment names are compared differently by type) and
  // UTF8String otherwise.
  int type = 0;
};

bool IsPrintableStringText(const std::string& text) {
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string(" '()+,-./:=?").find(static_cast<char>(c)) != std::string::npos;
    if (!ok) return false;
  }
  return true;
}

NamePtr MakeName(const std::vector<Entry>& entries) {
  NamePtr name(X509_NAME_new());
  Check(name != nullptr, "new name");
  for (const auto& e : entries) {
    int type = e.type;
    if (type == 0) type = IsPrintableStringText(e.value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    ASN1_OBJECT* object = OBJ_txt2obj(e.field.c_str(), 0);
    Check(object != nullptr, "name attribute " + e.field);
    int ok = X509_NAME_add_entry_by_OBJ(name.get(), object, type,
                                        reinterpret_cast<const unsigned char*>(e.value.data()),
                                        static_cast<int>(e.value.size()), -1, 0);
    ASN1_OBJECT_free(object);
    Check(ok == 1, "name entry " + e.field);
  }
  return name;
}

KeyPtr GenerateKey(int bits) {
  KeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  Check(key != nullptr, "RSA key generation");
  return key;
}

std::uint64_t RandomSerial() {
  std::uint64_t serial = 0;
  Check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "random serial");
  // Positive and never 0: policies treat serial 0 as missing.
  serial &= 0x7FFFFFFFFFFFFFFFULL;
  return serial == 0 ? 1 : serial;
}

void SetSerial(X509* cert, std::uint64_t serial) {
  ASN1_INTEGER* value = ASN1_INTEGER_new();
  Check(value != nullptr && ASN1_INTEGER_set_uint64(value, serial) == 1, "serial");
  int ok = X509_set_serialNumber(cert, value);
  ASN1_INTEGER_free(value);
  Check(ok == 1, "set serial");
}

void AddConfExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  Check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, std::string("extension ") + OBJ_nid2sn(nid));
}

// An extension of a private OID whose value is the given DER bytes.
ExtPtr MakeRawExtension(const char* oid, const std::string& der, bool critical) {
  ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
  Check(object != nullptr, std::string("object ") + oid);
  ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
  Check(data != nullptr && ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(der.data()),
                                                 static_cast<int>(der.size())) == 1,
        "extension value");
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, object, critical ? 1 : 0, data));
  ASN1_OBJECT_free(object);
  ASN1_OCTET_STRING_free(data);
  Check(ext != nullptr, std::string("extension ") + oid);
  return ext;
}

std::string DERLength(std::size_t n) {
  std::string out;
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return out;
  }
  std::string bytes;
  while (n > 0) {
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  out.push_back(static_cast<char>(0x80 | bytes.size()));
  return out + bytes;
}

std::string DERTLV(unsigned char tag, const std::string& content) {
  return std::string(1, static_cast<char>(tag)) + DERLength(content.size()) + content;
}

std::string CertificateDER(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  Check(n > 0, "certificate DER");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// The relay's certificate stack form: [1] IMPLICIT SET OF Certificate, the
// elements in ascending order of their encodings as DER wants for a SET OF.
std::string CertificateStackDER(const std::vector<X509*>& certs) {
  std::vector<std::string> encodings;
  for (X509* c : certs) encodings.push_back(CertificateDER(c));
  std::sort(encodings.begin(), encodings.end());
  std::string content;
  for (const auto& e : encodings) content += e;
  return DERTLV(0xA1, content);
}

struct CertSpec {
  std::vector<Entry> subject;
  // Issuer and its key; null for a self-signed certificate.
  const Issued* issuer = nullptr;
  // Issuer name to write instead of the issuer's subject (pair leaves).
  X509_NAME* issuerNameOverride = nullptr;
  const EVP_MD* digest = nullptr;
  long notBeforeOffset = -kDay;
  long notAfterOffset = 10 * kYear;
  bool ca = false;
  std::uint64_t serial = 0;
  // Key to certify; a new one is generated when null.
  EVP_PKEY* key = nullptr;
  std::vector<ExtPtr> extraExtensions;
  time_t now = 0;
};

Issued Certify(CertSpec& spec, int keyBits) {
  Issued result;
  if (spec.key != nullptr) {
    EVP_PKEY_up_ref(spec.key);
    result.key.reset(spec.key);
  } else {
    result.key = GenerateKey(keyBits);
  }
  result.cert.reset(X509_new());
  X509* cert = result.cert.get();
  Check(cert != nullptr, "new certificate");
  Check(X509_set_version(cert, 2) == 1, "version");
  SetSerial(cert, spec.serial != 0 ? spec.serial : RandomSerial());
  NamePtr subject = MakeName(spec.subject);
  Check(X509_set_subject_name(cert, subject.get()) == 1, "subject");
  X509_NAME* issuerName = spec.issuerNameOverride != nullptr ? spec.issuerNameOverride
                          : spec.issuer != nullptr          ? X509_get_subject_name(spec.issuer->cert.get())
                                                            : subject.get();
  Check(X509_set_issuer_name(cert, issuerName) == 1, "issuer");
  Check(X509_time_adj_ex(X509_getm_notBefore(cert), 0, spec.notBeforeOffset, &spec.now) != nullptr, "notBefore");
  Check(X509_time_adj_ex(X509_getm_notAfter(cert), 0, spec.notAfterOffset, &spec.now) != nullptr, "notAfter");
  Check(X509_set_pubkey(cert, result.key.get()) == 1, "public key");

  X509* issuerCert = spec.issuer != nullptr ? spec.issuer->cert.get() : cert;
  AddConfExtension(cert, issuerCert, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddConfExtension(cert, issuerCert, NID_key_usage,
                   spec.ca ? "critical,digitalSignature,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  AddConfExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (spec.issuer != nullptr) AddConfExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  for (auto& ext : spec.extraExtensions) Check(X509_add_ext(cert, ext.get(), -1) == 1, "extra extension");

  EVP_PKEY* signingKey = spec.issuer != nullptr ? spec.issuer->key.get() : result.key.get();
  Check(X509_sign(cert, signingKey, spec.digest != nullptr ? spec.digest : EVP_sha256()) > 0, "sign certificate");
  return result;
}

class Writer {
 public:
  explicit Writer(std::filesystem::path dir) : dir_(std::move(dir)) {}

  void Certificate(const std::string& stem, const Issued& issued) {
    WritePEM(stem + ".pem", [&](BIO* b) { return PEM_write_bio_X509(b, issued.cert.get()); });
    WriteDER(stem + ".der", [&](BIO* b) { return i2d_X509_bio(b, issued.cert.get()); });
    WritePEM(stem + ".key", [&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }

  void CRL(const std::string& stem, X509_CRL* crl) {
    WritePEM(stem + ".crl.pem", [&](BIO* b) { return PEM_write_bio_X509_CRL(b, crl); });
    WriteDER(stem + ".crl.der", [&](BIO* b) { return i2d_X509_CRL_bio(b, crl); });
  }

  void Bundle(const std::string& fileName, const std::vector<X509*>& certs) {
    WritePEM(fileName, [&](BIO* b) {
      for (X509* c : certs)
        if (PEM_write_bio_X509(b, c) != 1) return 0;
      return 1;
    });
  }

 private:
  template <class F>
  void WritePEM(const std::string& name, F write) {
    Write(name, "w", write);
  }
  template <class F>
  void WriteDER(const std::string& name, F write) {
    Write(name, "wb", write);
  }
  // Written to a temporary name and renamed, so a build that is interrupted
  // never leaves a half-written file that looks finished.
  template <class F>
  void Write(const std::string& name, const char* mode, F write) {
    std::filesystem::path target = dir_ / name;
    std::filesystem::path temporary = dir_ / (name + ".tmp");
    {
      BioPtr bio(BIO_new_file(temporary.c_str(), mode));
      Check(bio != nullptr, "open " + temporary.string());
      Check(write(bio.get()) == 1, "write " + name);
      Check(BIO_flush(bio.get()) == 1, "flush " + name);
    }
    std::filesystem::rename(temporary, target);
  }

  std::filesystem::path dir_;
};

void AddRevoked(X509_CRL* crl, X509* cert, time_t now) {
  X509_REVOKED* revoked = X509_REVOKED_new();
  Check(revoked != nullptr, "new revoked entry");
  ASN1_TIME* when = X509_time_adj_ex(nullptr, 0, -kDay, &now);
  bool ok = when != nullptr && X509_REVOKED_set_serialNumber(revoked, X509_get_serialNumber(cert)) == 1 &&
            X509_REVOKED_set_revocationDate(revoked, when) == 1;
  ASN1_TIME_free(when);
  if (!ok || X509_CRL_add0_revoked(crl, revoked) != 1) {
    X509_REVOKED_free(revoked);
    Fail("revoked entry");
  }
}

// A version 2 list of `issuer` naming `revoked`, not yet signed.
CRLPtr NewCRL(const Issued& issuer, const std::vector<X509*>& revoked, time_t now, bool withAuthorityKeyID) {
  CRLPtr crl(X509_CRL_new());
  Check(crl != nullptr, "new CRL");
  Check(X509_CRL_set_version(crl.get(), 1) == 1, "CRL version");
  Check(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get())) == 1, "CRL issuer");
  ASN1_TIME* last = X509_time_adj_ex(nullptr, 0, -kDay, &now);
  ASN1_TIME* next = X509_time_adj_ex(nullptr, 0, 30 * kDay, &now);
  bool ok = last != nullptr && next != nullptr && X509_CRL_set1_lastUpdate(crl.get(), last) == 1 &&
            X509_CRL_set1_nextUpdate(crl.get(), next) == 1;
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  Check(ok, "CRL times");
  for (X509* cert : revoked) AddRevoked(crl.get(), cert, now);
  Check(X509_CRL_sort(crl.get()) == 1, "CRL sort");
  if (withAuthorityKeyID) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer.cert.get(), nullptr, nullptr, crl.get(), 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always"));
    Check(ext != nullptr && X509_CRL_add_ext(crl.get(), ext.get(), -1) == 1, "CRL authority key identifier");
  }
  return crl;
}

// The signed body of a version 2 list (the layout the relay's indirect
// revocation extension carries), made by signing a scratch list and
// re-encoding its body.
std::string IndirectListBody(const Issued& namedIssuer, const std::vector<X509*>& revoked, const Issued& signer,
                             time_t now) {
  CRLPtr body = NewCRL(namedIssuer, revoked, now, false);
  Check(X509_CRL_sign(body.get(), signer.key.get(), EVP_sha256()) > 0, "sign indirect body");
  unsigned char* out = nullptr;
  int n = i2d_re_X509_CRL_tbs(body.get(), &out);
  Check(n > 0, "indirect body DER");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::vector<Entry> SiteAuthorizationName(const std::string& commonName) {
  return {{"C", "US"}, {"O", "Test Deployment"}, {"OU", "Site Authorization"}, {"CN", commonName}};
}

struct Deployment {
  std::map<std::string, Issued> issued;
  const Issued& operator[](const std::string& stem) const { return issued.at(stem); }
};

void MakeBuiltInPairs(Deployment& d, Writer& out, const Options& options, time_t now) {
  std::vector<X509*> slots;
  for (int n = 1; n <= 4; ++n) {
    const std::string index = std::to_string(n);
    KeyPtr key = GenerateKey(options.keyBits);
    std::uint64_t serial = RandomSerial();
    // Two issues of one deployment authorisation: same issuer, serial, key
    // and start; the re-issue renamed the subject and moved the end. The
    // PrintableString "Custom...:" entries are the kind re-issues change.
    CertSpec first;
    first.subject = {{"C", "US"},
                     {"O", "Test Deployment"},
                     {"OU", "Deployment Authorization"},
                     {"CN", "Deployment Authorization " + index},
                     {"name", "CustomActions:Yes", V_ASN1_PRINTABLESTRING}};
    first.issuer = &d["root-sha256"];
    first.ca = true;
    first.serial = serial;
    first.key = key.get();
    first.notAfterOffset = 5 * kYear;
    first.now = now;
    CertSpec second;
    second.subject = {{"C", "US"},
                      {"O", "Test Deployment"},
                      {"OU", "Deployment Authorization"},
                      {"CN", "Deployment Authorization " + index + " Reissued"},
                      {"name", "CustomRetrievedProperties:Yes", V_ASN1_PRINTABLESTRING}};
    second.issuer = first.issuer;
    second.ca = true;
    second.serial = serial;
    second.key = key.get();
    second.notAfterOffset = 15 * kYear;
    second.now = now;
    d.issued["pair-" + index + "a"] = Certify(first, options.keyBits);
    d.issued["pair-" + index + "b"] = Certify(second, options.keyBits);

    // A signer whose issuer field names the first issue; it chains to
    // either issue only through the pair's name equivalence.
    CertSpec leaf;
    leaf.subject = {{"C", "US"}, {"O", "Test Deployment"}, {"CN", "Pair " + index + " Signer"}};
    leaf.issuer = &d["pair-" + index + "a"];
    leaf.now = now;
    d.issued["pair-" + index + "-leaf"] = Certify(leaf, options.keyBits);

    for (const char* suffix : {"a", "b"}) {
      out.Certificate("pair-" + index + suffix, d["pair-" + index + suffix]);
      slots.push_back(d["pair-" + index + suffix].cert.get());
    }
    out.Certificate("pair-" + index + "-leaf", d["pair-" + index + "-leaf"]);
  }
  out.Bundle("builtin-pairs.pem", slots);
}

void MakeRoots(Deployment& d, Writer& out, const Options& options, time_t now) {
  const std::pair<const char*, const EVP_MD*> roots[] = {
      {"root-sha1", EVP_sha1()}, {"root-sha256", EVP_sha256()}, {"root-sha384", EVP_sha384()}};
  std::vector<X509*> all;
  for (const auto& [stem, digest] : roots) {
    CertSpec spec;
    spec.subject = SiteAuthorizationName("Root Certificate");
    spec.digest = digest;
    spec.ca = true;
    spec.notAfterOffset = 20 * kYear;
    spec.now = now;
    d.issued[stem] = Certify(spec, options.keyBits);
    out.Certificate(stem, d[stem]);
    all.push_back(d[stem].cert.get());
  }
  out.Bundle("builtin-roots.pem", all);
}

Issued MakeCA(const Deployment& d, const std::string& issuer, const std::vector<Entry>& subject, const EVP_MD* digest,
              const Options& options, time_t now) {
  CertSpec spec;
  spec.subject = subject;
  spec.issuer = &d[issuer];
  spec.digest = digest;
  spec.ca = true;
  spec.now = now;
  return Certify(spec, options.keyBits);
}

Issued MakeLeaf(const Deployment& d, const std::string& issuer, const std::vector<Entry>& subject,
                const Options& options, time_t now, std::vector<ExtPtr> extensions = {}, long notBefore = -kDay,
                long notAfter = 5 * kYear) {
  CertSpec spec;
  spec.subject = subject;
  spec.issuer = &d[issuer];
  spec.now = now;
  spec.notBeforeOffset = notBefore;
  spec.notAfterOffset = notAfter;
  spec.extraExtensions = std::move(extensions);
  return Certify(spec, options.keyBits);
}

// The action-site registrar of each root; built into the relay beside the
// roots.
void MakeActionSiteRegistrars(Deployment& d, Writer& out, const Options& options, time_t now) {
  const std::pair<const char*, const EVP_MD*> registrars[] = {{"sha1", EVP_sha1()},
                                                              {"sha256", EVP_sha256()},
                                                              {"sha384", EVP_sha384()}};
  std::vector<X509*> all;
  for (const auto& [suffix, digest] : registrars) {
    std::string stem = std::string("actionsite-registrar-") + suffix;
    d.issued[stem] = MakeCA(d, std::string("root-") + suffix,
                            SiteAuthorizationName(std::string("ActionSite Registrar: Test Deployment ") + suffix),
                            digest, options, now);
    out.Certificate(stem, d[stem]);
    all.push_back(d[stem].cert.get());
  }
  out.Bundle("builtin-registrars.pem", all);
}

void MakeFullTree(Deployment& d, Writer& out, const Options& options, time_t now) {
  d.issued["keystone-registrar"] = MakeCA(d, "root-sha384", SiteAuthorizationName("KeystoneSite Registrar: Test"),
                                          EVP_sha384(), options, now);
  d.issued["repository-registrar"] =
      MakeCA(d, "root-sha384", SiteAuthorizationName("Deployment Repository Site Registrar: Test"), EVP_sha384(),
             options, now);
  out.Certificate("keystone-registrar", d["keystone-registrar"]);
  out.Certificate("repository-registrar", d["repository-registrar"]);

  // The action site's name fields, as its registrar certifies them.
  const auto actionSiteName = [](const std::string& cn) {
    return std::vector<Entry>{{"C", "US"},
                              {"O", "Test Deployment"},
                              {"name", "Sitename:actionsite"},
                              {"name", "GatherURL:http://127.0.0.1:52311/cgi-bin/vxgather/actionsite"},
                              {"name", "Server:127.0.0.1"},
                              {"name", "Hash:sha256,sha384"},
                              {"CN", cn}};
  };
  d.issued["actionsite"] = MakeCA(d, "actionsite-registrar-sha256", actionSiteName("Test Deployment ActionSite"),
                                  EVP_sha256(), options, now);
  d.issued["repositorysite"] = MakeCA(d, "repository-registrar",
                                      {{"C", "US"},
                                       {"O", "Test Repository"},
                                       {"name", "Sitename:repositorysite"},
                                       {"name", "GatherURL:http://127.0.0.1:52311/cgi-bin/vxgather/repositorysite"},
                                       {"CN", "Test Repository Site"}},
                                      EVP_sha384(), options, now);
  // The same action site under the SHA-384 registrar: a deployment that moved
  // its signing to the newest built-in authority.
  d.issued["actionsite-sha384"] = MakeCA(d, "actionsite-registrar-sha384",
                                         actionSiteName("Test Deployment ActionSite SHA-384"), EVP_sha384(), options,
                                         now);
  out.Certificate("actionsite", d["actionsite"]);
  out.Certificate("actionsite-sha384", d["actionsite-sha384"]);
  out.Certificate("repositorysite", d["repositorysite"]);

  auto operatorName = [](const std::string& cn, const std::string& type) {
    return std::vector<Entry>{{"C", "US"}, {"O", "Test Deployment"}, {"CN", cn}, {"name", "Type:" + type}};
  };
  d.issued["operator-admin"] = MakeLeaf(d, "actionsite", operatorName("Admin Operator", "Administrator"), options, now);
  d.issued["operator-master"] =
      MakeLeaf(d, "actionsite", operatorName("Master Operator", "Master Operator"), options, now);
  d.issued["operator-revoked"] =
      MakeLeaf(d, "actionsite", operatorName("Revoked Operator", "Master Operator"), options, now);
  d.issued["operator-indirect"] =
      MakeLeaf(d, "repositorysite", operatorName("Indirectly Revoked Operator", "Master Operator"), options, now);
  std::vector<ExtPtr> owner;
  owner.push_back(MakeRawExtension(kCustomSiteOwnerOID, DERTLV(0x04, "TestCustomSite"), false));
  d.issued["custom-site-owner"] = MakeLeaf(d, "actionsite", operatorName("Custom Site Owner", "Master Operator"),
                                           options, now, std::move(owner));
  std::vector<ExtPtr> user;
  user.push_back(MakeRawExtension(kCustomSiteUserOID, DERTLV(0x04, "TestCustomSite"), false));
  d.issued["custom-site-user"] = MakeLeaf(d, "actionsite", operatorName("Custom Site User", "Operator"), options, now,
                                          std::move(user));

  // Role certificates for one signer ("Role Signer", an operator with no
  // role of its own): each carries the signer's subject and a role for
  // "TestCustomSite", and differs by its issuer.
  const auto roleSigner = operatorName("Role Signer", "Operator");
  auto role = [&](const char* oid, bool critical = false) {
    std::vector<ExtPtr> v;
    v.push_back(MakeRawExtension(oid, DERTLV(0x04, "TestCustomSite"), critical));
    return v;
  };
  d.issued["role-signer"] = MakeLeaf(d, "actionsite", roleSigner, options, now);
  d.issued["role-owner-by-admin"] = MakeLeaf(d, "operator-admin", roleSigner, options, now, role(kCustomSiteOwnerOID));
  d.issued["role-owner-by-master"] =
      MakeLeaf(d, "operator-master", roleSigner, options, now, role(kCustomSiteOwnerOID));
  d.issued["role-owner-critical"] =
      MakeLeaf(d, "operator-admin", roleSigner, options, now, role(kCustomSiteOwnerOID, true));
  d.issued["role-owner-other-subject"] = MakeLeaf(d, "operator-admin", operatorName("Someone Else", "Operator"),
                                                  options, now, role(kCustomSiteOwnerOID));
  d.issued["role-user-by-owner"] = MakeLeaf(d, "custom-site-owner", roleSigner, options, now, role(kCustomSiteUserOID));
  d.issued["role-user-by-user"] = MakeLeaf(d, "custom-site-user", roleSigner, options, now, role(kCustomSiteUserOID));
  // The certificate reports are encrypted to.
  d.issued["encryption"] = MakeLeaf(d, "actionsite", {{"C", "US"}, {"O", "Test Deployment"}, {"CN", "Report Encryption"}},
                                    options, now);
  for (const char* stem : {"role-signer", "role-owner-by-admin", "role-owner-by-master", "role-owner-critical",
                           "role-owner-other-subject", "role-user-by-owner", "role-user-by-user", "encryption"})
    out.Certificate(stem, d[stem]);

  // Client certificates: INTEGER 1 (02 01 01) marks the version and the
  // custom certificate authority.
  const std::string integerOne("\x02\x01\x01", 3);
  auto clientName = [](const std::string& cn) {
    return std::vector<Entry>{{"O", "Test Deployment"}, {"CN", cn}};
  };
  auto versioned = [&] {
    std::vector<ExtPtr> v;
    v.push_back(MakeRawExtension(kClientCertificateVersionOID, integerOne, false));
    return v;
  };
  d.issued["client"] = MakeLeaf(d, "actionsite", clientName("Client 1"), options, now, versioned());
  std::vector<ExtPtr> custom;
  custom.push_back(MakeRawExtension(kUsedCustomCertificateAuthorityOID, integerOne, false));
  d.issued["client-customca"] = MakeLeaf(d, "actionsite", clientName("Client 2"), options, now, std::move(custom));
  d.issued["client-expired"] =
      MakeLeaf(d, "actionsite", clientName("Client 3"), options, now, versioned(), -30 * kDay, -kDay);
  d.issued["client-expired-unversioned"] =
      MakeLeaf(d, "actionsite", clientName("Client 4"), options, now, {}, -30 * kDay, -kDay);
  d.issued["client-not-yet-valid"] =
      MakeLeaf(d, "actionsite", clientName("Client 5"), options, now, versioned(), 10 * kYear, 11 * kYear);
  // A computer's certificate as the parent hands them out: its ID in a
  // "name" entry of the subject.
  std::vector<Entry> computerName = clientName("Client 6");
  computerName.push_back({"2.5.4.41", "ComputerID:4242"});
  d.issued["client-computer"] = MakeLeaf(d, "actionsite", computerName, options, now, versioned());
  for (const char* stem : {"operator-admin", "operator-master", "operator-revoked", "operator-indirect",
                           "custom-site-owner", "custom-site-user", "client", "client-customca", "client-expired",
                           "client-expired-unversioned", "client-not-yet-valid", "client-computer"})
    out.Certificate(stem, d[stem]);

  // Direct list of the site certificate.
  CRLPtr direct = NewCRL(d["actionsite"], {d["operator-revoked"].cert.get()}, now, true);
  Check(X509_CRL_sign(direct.get(), d["actionsite"].key.get(), EVP_sha256()) > 0, "sign direct CRL");
  out.CRL("actionsite", direct.get());

  // A list of the site certificate that also revokes, indirectly, a
  // certificate of the repository site, and carries the certificates that
  // verify it.
  CRLPtr indirect = NewCRL(d["actionsite"], {}, now, true);
  ExtPtr body = MakeRawExtension(
      kIndirectRevocationListOID,
      IndirectListBody(d["repositorysite"], {d["operator-indirect"].cert.get()}, d["actionsite"], now), false);
  ExtPtr supporting = MakeRawExtension(
      kCRLSupportingCertificatesOID,
      CertificateStackDER({d["actionsite"].cert.get(), d["actionsite-registrar-sha256"].cert.get()}), false);
  Check(X509_CRL_add_ext(indirect.get(), body.get(), -1) == 1, "indirect extension");
  Check(X509_CRL_add_ext(indirect.get(), supporting.get(), -1) == 1, "supporting extension");
  Check(X509_CRL_sign(indirect.get(), d["actionsite"].key.get(), EVP_sha256()) > 0, "sign indirect CRL");
  out.CRL("indirect", indirect.get());

  // Indirect lists: `signer` signs a list that revokes `revoked` (issued by
  // `namedIssuer`) and carries `supporting` as the certificates that verify it.
  auto indirectList = [&](const std::string& stem, const std::string& signer, const std::string& namedIssuer,
                          const std::string& revoked, const std::vector<std::string>& supportingStems) {
    CRLPtr list = NewCRL(d[signer], {}, now, true);
    ExtPtr listBody = MakeRawExtension(kIndirectRevocationListOID,
                                       IndirectListBody(d[namedIssuer], {d[revoked].cert.get()}, d[signer], now), false);
    std::vector<X509*> certs;
    for (const auto& c : supportingStems) certs.push_back(d[c].cert.get());
    ExtPtr support = MakeRawExtension(kCRLSupportingCertificatesOID, CertificateStackDER(certs), false);
    Check(X509_CRL_add_ext(list.get(), listBody.get(), -1) == 1, "indirect extension");
    Check(X509_CRL_add_ext(list.get(), support.get(), -1) == 1, "supporting extension");
    Check(X509_CRL_sign(list.get(), d[signer].key.get(), EVP_sha256()) > 0, "sign " + stem);
    out.CRL(stem, list.get());
  };
  // The owner role granted by the administrator, revoked by the site
  // certificate (entitled) or by the repository site (not entitled).
  indirectList("role-revoked-by-site", "actionsite", "operator-admin", "role-owner-by-admin",
               {"actionsite", "actionsite-registrar-sha256"});
  indirectList("role-revoked-by-outsider", "repositorysite", "operator-admin", "role-owner-by-admin",
               {"repositorysite", "repository-registrar"});
  // The encryption certificate, revoked by the site certificate (entitled),
  // by an operator below it (not entitled), and by the site certificate in a
  // list that does not carry its signer (unverifiable).
  indirectList("encryption-revoked-by-site", "actionsite", "actionsite", "encryption",
               {"actionsite", "actionsite-registrar-sha256"});
  indirectList("encryption-revoked-by-operator", "operator-admin", "actionsite", "encryption",
               {"operator-admin", "actionsite", "actionsite-registrar-sha256"});
  indirectList("encryption-revoked-unsupported", "actionsite", "actionsite", "encryption",
               {"actionsite-registrar-sha256"});
}

}  // namespace

void MakeDeployment(const Options& options) {
  if (options.outputDirectory.empty()) throw PKIError("test PKI: no output directory");
  if (options.profile != "full" && options.profile != "builtin")
    throw PKIError("test PKI: unknown profile " + options.profile);
  if (options.keyBits < 1024) throw PKIError("test PKI: key size below 1024 bits");
  std::filesystem::create_directories(options.outputDirectory);
  Writer out(options.outputDirectory);
  Deployment d;
  time_t now = time(nullptr);
  MakeRoots(d, out, options, now);
  MakeBuiltInPairs(d, out, options, now);
  MakeActionSiteRegistrars(d, out, options, now);
  if (options.profile == "full") MakeFullTree(d, out, options, now);
}

}  // namespace testpki
