// Throwaway certificates for the HTTPS tests, made at test time with OpenSSL:
// an authority and a server identity for 127.0.0.1 signed by it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace rozi::uploadtest {

// Makes short-lived X.509 identities in memory and passes them around as PEM text, so no OpenSSL
// object outlives the call that made it. MakeAuthority builds a self-signed root;
// MakeServerIdentity parses that root's PEM back and signs a fresh leaf with its key. Both finish
// every field and extension before signing, because the signature covers them all.
struct CertAuthority {
  std::string certPem;
  std::string keyPem;
};

struct ServerIdentity {
  std::string certPem;
  std::string keyPem;
};

namespace certdetail {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

inline Key newKey() {
  Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
  if (!k) throw std::runtime_error("keygen failed");
  return k;
}

inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Extension values such as "hash" and "keyid:always" are worked out from these two certificates,
  // so the subject's public key must already be set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad extension");
  // The certificate takes its own copy, so ext still has to be freed here; -1 appends.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline Cert newCert(EVP_PKEY* key, const char* cn, long serial) {
  Cert c(X509_new(), &X509_free);
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Starting an hour in the past tolerates small clock differences; with the line below, the
  // window is 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

inline std::string certPem(X509* c) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(b.get(), c);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b.get(), &data);
  // data points into the BIO's own buffer, so the bytes are copied out before b frees it.
  return std::string(data, static_cast<size_t>(n));
}

inline std::string keyPem(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  // With no cipher given, the key is written unencrypted, and readKey needs no passphrase.
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

inline Key readKey(const std::string& pem) {
  // The BIO reads pem in place, so pem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return Key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

inline Cert readCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return Cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr), &X509_free);
}

}  // namespace certdetail

inline CertAuthority MakeAuthority(const char* name) {
  using namespace certdetail;
  Key key = newKey();
  Cert c = newCert(key.get(), name, 1);
  // Issuer equal to subject marks the certificate as a root.
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  addExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The leaf's authority key identifier is taken from this one.
  addExt(c.get(), c.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(c.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("sign failed");
  return CertAuthority{certPem(c.get()), keyPem(key.get())};
}

// A server certificate for the IP address 127.0.0.1, signed by ca.
inline ServerIdentity MakeServerIdentity(const CertAuthority& ca) {
  using namespace certdetail;
  Key caKey = readKey(ca.keyPem);
  Cert caCert = readCert(ca.certPem);
  Key key = newKey();
  // Serial 2, since the authority already used 1 under the same issuer name.
  Cert c = newCert(key.get(), "127.0.0.1", 2);
  X509_set_issuer_name(c.get(), X509_get_subject_name(caCert.get()));
  addExt(c.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  // Clients connecting by address match this IP entry.
  addExt(c.get(), caCert.get(), NID_subject_alt_name, "IP:127.0.0.1");
  addExt(c.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  addExt(c.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(c.get(), caKey.get(), EVP_sha256()) == 0) throw std::runtime_error("sign failed");
  return ServerIdentity{certPem(c.get()), keyPem(key.get())};
}

}  // namespace rozi::uploadtest
