#include "s3client/pkg/s3signer/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tulvo::s3client::s3signer {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string Sum256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string SumMD5(std::string_view data) { return Digest(EVP_md5(), data); }
std::string SumHMAC(std::string_view key, std::string_view data) { return Hmac(EVP_sha256(), key, data); }
std::string SumHMACSHA1(std::string_view key, std::string_view data) { return Hmac(EVP_sha1(), key, data); }

std::string HexEncode(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Base64Encode(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(n);
  return out;
}

}  // namespace tulvo::s3client::s3signer
