// Digests and encodings the signers and request bodies need.
#pragma once

#include <string>
#include <string_view>

namespace tulvo::s3client::s3signer {

std::string Sum256(std::string_view data);                       // 32 raw bytes
std::string SumHMAC(std::string_view key, std::string_view data);  // HMAC-SHA-256, raw
std::string SumHMACSHA1(std::string_view key, std::string_view data);
std::string SumMD5(std::string_view data);
std::string HexEncode(std::string_view raw);  // lower case
std::string Base64Encode(std::string_view raw);

}  // namespace tulvo::s3client::s3signer
