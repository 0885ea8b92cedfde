// Signing material for tests of signed downloads: an RSA-2048 key pair made
// once per test process, its public half as a PKCS #1 PEM text, SHA-256 and
// standard base64. Header only (OpenSSL).
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

namespace tulvo::testutil {

inline std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

inline std::string Sha256(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

// An RSA-2048 key pair: the public half as the PKCS #1 PEM text of the
// settings, the private half signs digests.
struct KeyPair {
  KeyPair() : key(EVP_RSA_gen(2048)) {
    unsigned char* der = nullptr;
    int n = i2d_PublicKey(key, &der);
    std::string body = Base64(std::string(reinterpret_cast<char*>(der), size_t(n)));
    OPENSSL_free(der);
    pem = "-----BEGIN RSA PUBLIC KEY-----\n";
    for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
    pem += "-----END RSA PUBLIC KEY-----\n";
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  std::string Sign(const std::string& digest) const {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
    size_t len = 0;
    EVP_PKEY_sign(c, nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
    std::string sig(len, '\0');
    EVP_PKEY_sign(c, reinterpret_cast<unsigned char*>(sig.data()), &len, reinterpret_cast<const unsigned char*>(digest.data()),
                  digest.size());
    EVP_PKEY_CTX_free(c);
    sig.resize(len);
    return sig;
  }
  EVP_PKEY* key;
  std::string pem;
};

inline const KeyPair& Keys() {
  static KeyPair k;
  return k;
}

}  // namespace tulvo::testutil
