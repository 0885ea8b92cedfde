#include "s3client/bucket.h"

#include "s3client/client.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"
#include "s3client/xmlfields.h"

namespace tulvo::s3client {
namespace {

constexpr const char* kAllUsers = "http://acs.amazonaws.com/groups/global/AllUsers";
constexpr const char* kAuthenticatedUsers = "http://acs.amazonaws.com/groups/global/AuthenticatedUsers";

// A request on one of the bucket's sub-resources; the status decides.
rt::Error bucketRequest(Client& c, const std::string& method, const std::string& bucketName,
                        const std::string& subresource, RequestMetadata md, std::initializer_list<int> ok) {
  md.bucketName = bucketName;
  md.queryValues.Set(subresource, "");
  auto r = c.executeMethod(rt::Background(), method, std::move(md));
  ResponseReleaser rel{r.resp};
  if (!r.err.ok()) return r.err;
  if (!r.resp) return ErrInvalidArgument("Response is empty.");
  for (int s : ok)
    if (r.resp->StatusCode == s) return {};
  return httpRespToErrorResponse(r.resp.get(), bucketName, "");
}

// The whole body of a GET on a sub-resource; `missingCode` reads as "".
rt::Result<std::string> bucketText(Client& c, const std::string& bucketName, const std::string& subresource,
                                   bool emptyHash, const std::string& missingCode) {
  RequestMetadata md;
  md.bucketName = bucketName;
  md.queryValues.Set(subresource, "");
  if (emptyHash) md.contentSHA256Hex = std::string(emptySHA256Hex);
  auto r = c.executeMethod(rt::Background(), "GET", std::move(md));
  ResponseReleaser rel{r.resp};
  rt::Error err = r.err;
  std::string text;
  if (err.ok() && !r.resp) err = ErrInvalidArgument("Response is empty.");
  if (err.ok() && r.resp->StatusCode != 200) err = httpRespToErrorResponse(r.resp.get(), bucketName, "");
  if (err.ok() && r.resp->Body) {
    auto all = readBodyAtMost(*r.resp->Body);
    err = all.err;
    text = std::move(all.data);
  }
  if (!err.ok()) {
    if (!missingCode.empty() && ToErrorResponse(err).Code == missingCode) return std::string();
    return rt::Unexpected(err);
  }
  return text;
}

}  // namespace

// ---- creation and policies ----

rt::Error Client::MakeBucket(const std::string& bucketName, const std::string& location) {
  if (auto e = s3utils::CheckValidBucketNameStrict(bucketName); !e.ok()) return e;
  std::string loc = location;
  if (loc.empty()) loc = region_.empty() ? "us-east-1" : region_;
  RequestMetadata md;
  md.bucketName = bucketName;
  md.bucketLocation = loc;
  if (loc != "us-east-1") {
    std::string doc = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                      "<LocationConstraint>" + xmlEscape(loc) + "</LocationConstraint></CreateBucketConfiguration>";
    md.contentLength = static_cast<int64_t>(doc.size());
    md.contentMD5Base64 = sumMD5Base64(doc);
    md.contentSHA256Hex = sum256Hex(doc);
    md.contentBody = std::make_shared<rt::StringReader>(std::move(doc));
  }
  rt::Error err;
  {
    auto r = executeMethod(rt::Background(), "PUT", std::move(md));
    ResponseReleaser rel{r.resp};
    err = r.err;
    if (err.ok() && r.resp && r.resp->StatusCode != 200) err = httpRespToErrorResponse(r.resp.get(), bucketName, "");
  }
  if (err.ok()) BucketLocCache().Set(bucketName, loc);
  return err;
}

rt::Error Client::SetBucketPolicy(const std::string& bucketName, const std::string& policy) {
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) return e;
  return policy.empty() ? removeBucketPolicy(bucketName) : putBucketPolicy(bucketName, policy);
}

rt::Error Client::putBucketPolicy(const std::string& bucketName, const std::string& policy) {
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) return e;
  RequestMetadata md;
  md.contentLength = static_cast<int64_t>(policy.size());
  md.contentBody = std::make_shared<rt::StringReader>(policy);
  return bucketRequest(*this, "PUT", bucketName, "policy", std::move(md), {204});
}

rt::Error Client::removeBucketPolicy(const std::string& bucketName) {
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) return e;
  RequestMetadata md;
  md.contentSHA256Hex = std::string(emptySHA256Hex);
  // A refused removal leaves the policy in force, so it is reported.
  return bucketRequest(*this, "DELETE", bucketName, "policy", std::move(md), {200, 204});
}

rt::Result<std::string> Client::GetBucketPolicy(const std::string& bucketName) {
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) return rt::Unexpected(e);
  return bucketText(*this, bucketName, "policy", true, "NoSuchBucketPolicy");
}

rt::Result<std::string> Client::getBucketPolicy(const std::string& bucketName) {
  return bucketText(*this, bucketName, "policy", true, "");
}

// ---- lifecycle and tags ----

rt::Error Client::SetBucketLifecycle(const std::string& bucketName, const std::string& lifecycle) {
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) return e;
  RequestMetadata md;
  if (lifecycle.empty()) {
    md.contentSHA256Hex = std::string(emptySHA256Hex);
    // A refused removal leaves the rules in force, so it is reported.
    return bucketRequest(*this, "DELETE", bucketName, "lifecycle", std::move(md), {200, 204});
  }
  md.contentLength = static_cast<int64_t>(lifecycle.size());
  md.contentMD5Base64 = sumMD5Base64(lifecycle);
  md.contentBody = std::make_shared<rt::StringReader>(lifecycle);
  return bucketRequest(*this, "PUT", bucketName, "lifecycle", std::move(md), {200});
}

rt::Result<std::string> Client::GetBucketLifecycle(const std::string& bucketName) {
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) return rt::Unexpected(e);
  return bucketText(*this, bucketName, "lifecycle", false, "NoSuchLifecycleConfiguration");
}

rt::Result<std::vector<Tag>> Client::GetBucketTagging(const std::string& bucketName) {
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) return rt::Unexpected(e);
  RequestMetadata md;
  md.bucketName = bucketName;
  md.queryValues.Set("tagging", "");
  md.contentSHA256Hex = std::string(emptySHA256Hex);
  auto r = executeMethod(rt::Background(), "GET", std::move(md));
  ResponseReleaser rel{r.resp};
  if (!r.err.ok()) return rt::Unexpected(r.err);
  if (!r.resp) return rt::Unexpected(ErrInvalidArgument("Response is empty."));
  if (r.resp->StatusCode != 200) {
    auto all = r.resp->Body ? readBodyAtMost(*r.resp->Body) : rt::ReadAllResult{};
    ErrorResponse er;
    rt::StringReader doc(all.data);
    if (all.err.ok() && decodeErrorXML(doc, &er).ok() && er.Code == "NoSuchTagSetError") return std::vector<Tag>{};
    r.resp->Body = std::make_shared<http::BytesBody>(std::move(all.data));
    return rt::Unexpected(httpRespToErrorResponse(r.resp.get(), bucketName, ""));
  }
  if (!r.resp->Body) return rt::Unexpected(rt::ErrEOF());
  std::vector<Tag> tags;
  auto err = xmlDecoder(*r.resp->Body, "", [&](pugi::xml_node root) {
    for (auto t : xmlChildren(xmlChild(root, "TagSet"), "Tag")) tags.push_back({xmlChildText(t, "Key"), xmlChildText(t, "Value")});
    return rt::Error();
  });
  if (!err.ok()) return rt::Unexpected(err);
  return tags;
}

// ---- object access-control lists ----

std::string getCannedACL(const AccessControlPolicy& p) {
  const auto& grants = p.AccessControlList;
  if (grants.size() == 1) {
    if (grants[0].Grantee.URI.empty() && grants[0].Permission == "FULL_CONTROL") return "private";
  } else if (grants.size() == 2) {
    for (const auto& g : grants) {
      if (g.Grantee.URI == kAuthenticatedUsers && g.Permission == "READ") return "authenticated-read";
      if (g.Grantee.URI == kAllUsers && g.Permission == "READ") return "public-read";
      if (g.Permission == "READ" && g.Grantee.ID == p.Owner.ID) return "bucket-owner-read";
    }
  } else if (grants.size() == 3) {
    for (const auto& g : grants)
      if (g.Grantee.URI == kAllUsers && g.Permission == "WRITE") return "public-read-write";
  }
  return {};
}

std::map<std::string, std::vector<std::string>> getAmzGrantACL(const AccessControlPolicy& p) {
  static const std::map<std::string, std::string> headers = {{"READ", "X-Amz-Grant-Read"},
                                                             {"WRITE", "X-Amz-Grant-Write"},
                                                             {"READ_ACP", "X-Amz-Grant-Read-Acp"},
                                                             {"WRITE_ACP", "X-Amz-Grant-Write-Acp"},
                                                             {"FULL_CONTROL", "X-Amz-Grant-Full-Control"}};
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& g : p.AccessControlList) {
    auto it = headers.find(g.Permission);
    if (it != headers.end()) out[it->second].push_back("id=" + g.Grantee.ID);
  }
  return out;
}

rt::Result<std::shared_ptr<ObjectInfo>> Client::GetObjectACL(const std::string& bucketName,
                                                             const std::string& objectName) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return rt::Unexpected(e);
  RequestMetadata md;
  md.bucketName = bucketName;
  md.objectName = objectName;
  md.queryValues.Set("acl", "");
  auto r = executeMethod(rt::Background(), "GET", std::move(md));
  ResponseReleaser rel{r.resp};
  if (!r.err.ok()) return rt::Unexpected(r.err);
  if (!r.resp) return rt::Unexpected(ErrInvalidArgument("Response is empty."));
  if (r.resp->StatusCode != 200) return rt::Unexpected(httpRespToErrorResponse(r.resp.get(), bucketName, objectName));
  if (!r.resp->Body) return rt::Unexpected(rt::ErrEOF());
  AccessControlPolicy policy;
  auto err = xmlDecoder(*r.resp->Body, "", [&](pugi::xml_node root) {
    auto owner = xmlChild(root, "Owner");
    policy.Owner.ID = xmlChildText(owner, "ID");
    policy.Owner.DisplayName = xmlChildText(owner, "DisplayName");
    for (auto g : xmlChildren(xmlChild(root, "AccessControlList"), "Grant")) {
      AccessControlPolicy::Grant grant;
      auto who = xmlChild(g, "Grantee");
      grant.Grantee.ID = xmlChildText(who, "ID");
      grant.Grantee.DisplayName = xmlChildText(who, "DisplayName");
      grant.Grantee.URI = xmlChildText(who, "URI");
      grant.Permission = xmlChildText(g, "Permission");
      policy.AccessControlList.push_back(std::move(grant));
    }
    return rt::Error();
  });
  if (!err.ok()) return rt::Unexpected(err);
  auto info = statObject(rt::Background(), bucketName, objectName, {});
  if (!info) return rt::Unexpected(info.error());
  auto out = std::make_shared<ObjectInfo>(std::move(*info));
  if (auto canned = getCannedACL(policy); !canned.empty()) {
    out->Metadata.Add("X-Amz-Acl", canned);
    return out;
  }
  for (auto& [name, values] : getAmzGrantACL(policy)) {
    out->Metadata.Del(name);
    for (auto& v : values) out->Metadata.Add(name, v);
  }
  return out;
}

}  // namespace tulvo::s3client
