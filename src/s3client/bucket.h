// Bucket configuration records (tags) and the object access-control list
// document, with the folding of a list into request-style headers.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tulvo::s3client {

struct Tag {
  std::string Key;
  std::string Value;
};

struct AccessControlPolicy {
  struct {
    std::string ID;
    std::string DisplayName;
  } Owner;
  struct Grant {
    struct {
      std::string ID;
      std::string DisplayName;
      std::string URI;
    } Grantee;
    std::string Permission;
  };
  std::vector<Grant> AccessControlList;
};

// The canned ACL the grants amount to ("private", "public-read", ...), or
// "" when they match none.
std::string getCannedACL(const AccessControlPolicy& policy);
// The explicit grants as "X-Amz-Grant-*" header values ("id=<ID>").
std::map<std::string, std::vector<std::string>> getAmzGrantACL(const AccessControlPolicy& policy);

}  // namespace tulvo::s3client
