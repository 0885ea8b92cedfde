/*
 * Produces presigned object URLs and signed browser-upload forms. The URL methods funnel into
 * presignURL, which checks its arguments, has newRequest build a request marked for presigning and
 * hands back just its URL. For uploads, the PostPolicy setters record each requirement as a
 * condition and, apart from the expiry and the length range, as a form field too.
 * PresignedPostPolicy then needs an expiry, a key and a bucket to be set before it serialises the
 * policy, signs it and adds the signature fields to the same form map.
 */
#include <nlohmann/json.hpp>

#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/postpolicy.h"
#include "s3client/pkg/s3signer/digest.h"
#include "s3client/pkg/s3signer/signer.h"
#include "s3client/pkg/s3utils/utils.h"

namespace tulvo::s3client {
namespace {

// Used for checking only: the setters store the text as given, so " a " is accepted and keeps its
// blanks.
bool Blank(const std::string& s) { return rt::TrimSpace(s).empty(); }

// Returns the text quoted and escaped for JSON; invalid UTF-8 becomes U+FFFD instead of raising an
// exception.
std::string JSONString(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// 2026-12-30T10:00:00Z, or with up to three digits of the fraction.
std::string PolicyTime(rt::Time t) {
  std::string s = rt::FormatRFC3339(t);  // seconds, "Z"
  auto ns = (t.time_since_epoch() % std::chrono::seconds(1)).count();
  // The remainder of a time before the epoch is negative: -250000000 becomes 750000000.
  if (ns < 0) ns += 1000000000;
  // Cuts to whole milliseconds without rounding, so 123456789 ns gives 123. Anything below one
  // millisecond is dropped and prints as a whole second.
  int ms = static_cast<int>(ns / 1000000);
  if (ms == 0) return s;
  // The padding keeps leading zeros, which carry value: 50 ms becomes "050" and, once trailing
  // zeros go, "05".
  std::string frac = fmt::format("{:03}", ms);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  // The fraction belongs before the zone mark, so the final Z is cut off and appended again.
  return s.substr(0, s.size() - 1) + "." + frac + "Z";
}

}  // namespace

// ---- presigned URLs ----

PresignResult Client::presignURL(const std::string& method, const std::string& bucketName,
                                 const std::string& objectName, rt::Duration expires,
                                 const rt::url::Values& reqParams) {
  // The object name is not checked here; the Get, Head and Put wrappers do that before calling.
  if (method.empty()) return {{}, ErrInvalidArgument("method cannot be empty.")};
  if (auto err = s3utils::CheckValidBucketName(bucketName); !err.ok()) return {{}, err};
  // The cast truncates, so 1500 ms signs for 1 second, while 999 ms becomes 0 and is refused
  // below.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(expires).count();
  if (seconds < 1) return {{}, ErrInvalidArgument("Expires cannot be lesser than 1 second.")};
  // 604800 is 7 * 24 * 3600; exactly seven days is still accepted.
  if (seconds > 604800) return {{}, ErrInvalidArgument("Expires cannot be greater than 7 days.")};
  RequestMetadata md;
  md.presignURL = true;
  md.bucketName = bucketName;
  md.objectName = objectName;
  md.expires = seconds;
  md.queryValues = reqParams;
  // The request is built for its URL and is not executed here.
  auto req = newRequest(method, md);
  if (!req) return {{}, req.error()};
  return {(*req)->URL, {}};
}

PresignResult Client::PresignedGetObject(const std::string& bucketName, const std::string& objectName,
                                         rt::Duration expires, const rt::url::Values& reqParams) {
  if (auto err = s3utils::CheckValidObjectName(objectName); !err.ok()) return {{}, err};
  return presignURL("GET", bucketName, objectName, expires, reqParams);
}

PresignResult Client::PresignedHeadObject(const std::string& bucketName, const std::string& objectName,
                                          rt::Duration expires, const rt::url::Values& reqParams) {
  if (auto err = s3utils::CheckValidObjectName(objectName); !err.ok()) return {{}, err};
  return presignURL("HEAD", bucketName, objectName, expires, reqParams);
}

PresignResult Client::PresignedPutObject(const std::string& bucketName, const std::string& objectName,
                                         rt::Duration expires) {
  if (auto err = s3utils::CheckValidObjectName(objectName); !err.ok()) return {{}, err};
  return presignURL("PUT", bucketName, objectName, expires, {});
}

// Unlike the wrappers above, this accepts an empty object name, which gives a URL for the bucket
// itself.
PresignResult Client::Presign(const std::string& method, const std::string& bucketName, const std::string& objectName,
                              rt::Duration expires, const rt::url::Values& reqParams) {
  return presignURL(method, bucketName, objectName, expires, reqParams);
}

// ---- POST policies ----

rt::Error PostPolicy::SetExpires(rt::Time t) {
  if (rt::IsZero(t)) return ErrInvalidArgument("No expiry time set.");
  expiration = t;
  return {};
}

// Appends in call order without looking for an earlier condition on the same field. The setters
// that add a condition call this before they touch the form, so a refusal leaves both conditions
// and form as they were.
rt::Error PostPolicy::addNewPolicy(PolicyCondition c) {
  if (c.matchType.empty() || c.condition.empty() || c.value.empty()) {
    return ErrInvalidArgument("Policy fields are empty.");
  }
  conditions.push_back(std::move(c));
  return {};
}

rt::Error PostPolicy::SetKey(const std::string& key) {
  if (Blank(key)) return ErrInvalidArgument("Object name is empty.");
  if (auto err = addNewPolicy({"eq", "$key", key}); !err.ok()) return err;
  (*formData)["key"] = key;
  return {};
}

rt::Error PostPolicy::SetKeyStartsWith(const std::string& prefix) {
  if (Blank(prefix)) return ErrInvalidArgument("Object prefix is empty.");
  // Shares the "$key" condition name and the "key" form field with SetKey, so either setter
  // satisfies the key check in PresignedPostPolicy.
  if (auto err = addNewPolicy({"starts-with", "$key", prefix}); !err.ok()) return err;
  (*formData)["key"] = prefix;
  return {};
}

rt::Error PostPolicy::SetBucket(const std::string& bucketName) {
  if (Blank(bucketName)) return ErrInvalidArgument("Bucket name is empty.");
  if (auto err = addNewPolicy({"eq", "$bucket", bucketName}); !err.ok()) return err;
  (*formData)["bucket"] = bucketName;
  return {};
}

rt::Error PostPolicy::SetContentType(const std::string& contentType) {
  if (Blank(contentType)) return ErrInvalidArgument("No content type specified.");
  if (auto err = addNewPolicy({"eq", "$Content-Type", contentType}); !err.ok()) return err;
  (*formData)["Content-Type"] = contentType;
  return {};
}

rt::Error PostPolicy::SetContentLengthRange(int64_t min, int64_t max) {
  if (min > max) return ErrInvalidArgument("Minimum limit is larger than maximum limit.");
  // Together with the test above this also keeps max from being negative: (-5, -3) passes the
  // first test and fails here.
  if (min < 0) return ErrInvalidArgument("Minimum limit cannot be negative.");
  // The range is held apart from the conditions, so a later call replaces it instead of adding a
  // second one.
  contentLengthRange.min = min;
  contentLengthRange.max = max;
  return {};
}

rt::Error PostPolicy::SetSuccessStatusAction(const std::string& status) {
  if (Blank(status)) return ErrInvalidArgument("Status is empty");
  if (auto err = addNewPolicy({"eq", "$success_action_status", status}); !err.ok()) return err;
  (*formData)["success_action_status"] = status;
  return {};
}

rt::Error PostPolicy::SetUserMetadata(const std::string& key, const std::string& value) {
  if (Blank(key)) return ErrInvalidArgument("Key is empty");
  if (Blank(value)) return ErrInvalidArgument("Value is empty");
  // The same name serves twice: with a leading "$" in the condition and bare as the form field, so
  // "color" gives "$x-amz-meta-color" and "x-amz-meta-color".
  std::string header = "x-amz-meta-" + key;
  if (auto err = addNewPolicy({"eq", "$" + header, value}); !err.ok()) return err;
  (*formData)[header] = value;
  return {};
}

std::string PostPolicy::String() const {
  std::string out = "{\"expiration\":" + JSONString(PolicyTime(expiration.value_or(rt::ZeroTime())));
  // A range of 0 to 0 is indistinguishable from one that was never set and is left out.
  bool range = contentLengthRange.min != 0 || contentLengthRange.max != 0;
  if (!conditions.empty() || range) {
    out += ",\"conditions\":[";
    bool first = true;
    for (const auto& c : conditions) {
      if (!first) out += ',';
      first = false;
      out += "[" + JSONString(c.matchType) + "," + JSONString(c.condition) + "," + JSONString(c.value) + "]";
    }
    // The range comes after the other conditions, and needs a comma just when at least one was
    // written.
    if (range) {
      if (!first) out += ',';
      out += fmt::format("[\"content-length-range\", {}, {}]", contentLengthRange.min, contentLengthRange.max);
    }
    out += "]";
  }
  return out + "}";
}

std::string PostPolicy::base64() const { return s3signer::Base64Encode(marshalJSON()); }

// Changes the policy it is given: the returned form is the policy's own map, not a copy, and V4
// signing also appends conditions to it.
PostPolicyResult Client::PresignedPostPolicy(PostPolicy& p) {
  if (!p.expiration || rt::IsZero(*p.expiration)) {
    return {{}, nullptr, rt::Error::New("Expiration time must be specified")};
  }
  // The key and bucket are looked up in the form, which the setters fill, not in the conditions.
  if (!p.formData->contains("key")) return {{}, nullptr, rt::Error::New("object key must be specified")};
  if (!p.formData->contains("bucket")) return {{}, nullptr, rt::Error::New("bucket name must be specified")};
  std::string bucketName = p.formData->at("bucket");
  auto location = getBucketLocation(bucketName);
  if (!location) return {{}, nullptr, location.error()};
  bool virtualHost = isVirtualHostStyleRequest(EndpointURL(), bucketName);
  auto u = makeTargetURL(bucketName, "", *location, virtualHost, {});
  if (!u) return {{}, nullptr, u.error()};
  auto v = credsProvider_->Get();
  if (!v.err.ok()) return {{}, nullptr, v.err};
  const auto& keys = v.value;
  // Anonymous credentials are turned away before the form or the conditions are changed.
  if (keys.SignerType == credentials::SignatureAnonymous) {
    return {{}, nullptr, ErrInvalidArgument("Presigned operations are not supported for anonymous credentials")};
  }
  // One timestamp feeds the credential scope, the date field and the signature, which have to
  // agree.
  rt::Time t = rt::Now();
  auto& form = *p.formData;
  if (keys.SignerType == credentials::SignatureV2) {
    // V2 adds no conditions of its own; it signs the Base64 text of the policy as it stands.
    std::string policy = p.base64();
    form["policy"] = policy;
    if (s3utils::IsGoogleEndpoint(EndpointURL())) {
      form["GoogleAccessId"] = keys.AccessKeyID;
    } else {
      form["AWSAccessKeyId"] = keys.AccessKeyID;
    }
    form["signature"] = s3signer::PostPresignSignatureV2(policy, keys.SecretAccessKey);
    return {*u, p.formData, {}};
  }
  std::string credential = s3signer::GetCredential(keys.AccessKeyID, *location, t);
  std::string amzDate = s3signer::FormatAmzDate(t);
  // These must join the policy before it is encoded, so that the signature covers them and the
  // form fields below match a condition.
  std::vector<PolicyCondition> signing = {{"eq", "$x-amz-date", amzDate},
                                          {"eq", "$x-amz-algorithm", std::string(s3signer::kSignV4Algorithm)},
                                          {"eq", "$x-amz-credential", credential}};
  if (!keys.SessionToken.empty()) signing.push_back({"eq", "$x-amz-security-token", keys.SessionToken});
  for (auto& c : signing)
    if (auto err = p.addNewPolicy(std::move(c)); !err.ok()) return {{}, nullptr, err};
  // The encoded text is kept and used for both the form field and the signature, so the two cannot
  // differ.
  std::string policy = p.base64();
  form["policy"] = policy;
  form["x-amz-algorithm"] = std::string(s3signer::kSignV4Algorithm);
  form["x-amz-credential"] = credential;
  form["x-amz-date"] = amzDate;
  if (!keys.SessionToken.empty()) form["x-amz-security-token"] = keys.SessionToken;
  form["x-amz-signature"] = s3signer::PostPresignSignatureV4(policy, t, keys.SecretAccessKey, *location);
  return {*u, p.formData, {}};
}

}  // namespace tulvo::s3client
