// A browser-upload policy: an expiry and the conditions a form must meet,
// collected through setters that check their input.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::s3client {

struct PolicyCondition {
  std::string matchType;
  std::string condition;
  std::string value;
};

class PostPolicy {
 public:
  PostPolicy() : formData(std::make_shared<std::map<std::string, std::string>>()) {}

  rt::Error SetExpires(rt::Time t);
  rt::Error SetKey(const std::string& key);
  rt::Error SetKeyStartsWith(const std::string& keyStartsWith);
  rt::Error SetBucket(const std::string& bucketName);
  rt::Error SetContentType(const std::string& contentType);
  rt::Error SetContentLengthRange(int64_t min, int64_t max);
  rt::Error SetSuccessStatusAction(const std::string& status);
  rt::Error SetUserMetadata(const std::string& key, const std::string& value);

  // The policy document, with no blanks but inside the length range.
  std::string String() const;
  std::string marshalJSON() const { return String(); }
  std::string base64() const;
  rt::Error addNewPolicy(PolicyCondition c);

  std::optional<rt::Time> expiration;
  std::vector<PolicyCondition> conditions;
  struct {
    int64_t min = 0;
    int64_t max = 0;
  } contentLengthRange;
  // The form fields; handed out by reference from a presign.
  std::shared_ptr<std::map<std::string, std::string>> formData;
};

}  // namespace tulvo::s3client
