/*
 * Edits a bucket's notification configuration in memory, converts it to and from XML, and
 * exchanges it with the server. The three kinds of target share the templates addConfig and
 * removeConfig, which take a pointer to the member holding the target's ARN text. Reading goes
 * from GetBucketNotification through decodeBucketNotification to decodeConfig, and writing takes
 * the mirrored path through the encoders. A write replaces the whole document, so changing one
 * entry means reading the configuration, editing it and setting it again.
 */
#include "s3client/notification.h"

#include "s3client/client.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/pkg/set/stringset.h"
#include "s3client/utils.h"
#include "s3client/xmlfields.h"

namespace tulvo::s3client {
namespace {

// Replaces the value of the first rule with this name, so a second prefix "b/" takes the place of
// "a/" rather than joining it. The Filter record is changed in place, which also affects any other
// configuration holding the same pointer.
void setRule(NotificationConfig& c, const std::string& name, const std::string& value) {
  if (!c.Filter) c.Filter = std::make_shared<s3client::Filter>();
  for (auto& r : c.Filter->S3Key.FilterRules) {
    if (r.Name == name) {
      r.Value = value;
      return;
    }
  }
  c.Filter->S3Key.FilterRules.push_back({name, value});
}

template <class Kind>
bool addConfig(std::vector<Kind>& list, std::string Kind::*target, const NotificationConfig& config) {
  std::string arn = config.Arn.String();
  set::StringSet events;
  for (const auto& e : config.Events) events.Add(e);
  for (const auto& existing : list) {
    // Filters are compared as pointers: two null filters match, while two records with equal rules
    // do not. Only an entry with the same target and filter goes on to the event comparison.
    if (existing.*target != arn || existing.Filter != config.Filter) continue;
    set::StringSet theirs;
    for (const auto& e : existing.Events) theirs.Add(e);
    // One shared event is enough to refuse: an entry for "s3:ObjectCreated:*" blocks a new one
    // listing that event plus "s3:ObjectRemoved:*". A configuration without events overlaps with
    // nothing and is added.
    if (!theirs.Intersection(events).IsEmpty()) return false;
  }
  Kind k;
  // Copies the common base part only; the target belongs to the derived type and is set on the
  // next line. The copied Filter pointer leaves the new entry and the caller's configuration
  // sharing one record.
  static_cast<NotificationConfig&>(k) = config;
  k.*target = arn;
  list.push_back(std::move(k));
  return true;
}

template <class Kind>
void removeConfig(std::vector<Kind>& list, std::string Kind::*target, const Arn& arn) {
  std::string text = arn.String();
  // Removes every entry with this target, whatever its events or filter. Comparing the target text
  // rather than the Arn field lets this work on decoded entries too, whose Arn stays empty.
  std::erase_if(list, [&](const Kind& k) { return k.*target == text; });
}

// The element names are written unescaped and so must be plain XML names; values from the
// configuration go through xmlEscape.
void encodeConfig(std::string& out, const char* element, const NotificationConfig& c, const char* targetElement,
                  const std::string& target) {
  out += std::string("<") + element + ">";
  if (!c.ID.empty()) out += "<Id>" + xmlEscape(c.ID) + "</Id>";
  for (const auto& e : c.Events) out += "<Event>" + xmlEscape(e) + "</Event>";
  if (c.Filter) {
    out += "<Filter><S3Key>";
    for (const auto& r : c.Filter->S3Key.FilterRules) {
      out += "<FilterRule><Name>" + xmlEscape(r.Name) + "</Name><Value>" + xmlEscape(r.Value) + "</Value></FilterRule>";
    }
    out += "</S3Key></Filter>";
  }
  out += std::string("<") + targetElement + ">" + xmlEscape(target) + "</" + targetElement + ">";
  out += std::string("</") + element + ">";
}

void decodeConfig(pugi::xml_node n, NotificationConfig* c) {
  c->ID = xmlChildText(n, "Id");
  for (auto e : xmlChildren(n, "Event")) c->Events.push_back(e.text().get());
  // A missing Filter element leaves the pointer null. A present one gets a record of its own, so a
  // decoded entry's filter does not match, by pointer, a separately built one with equal rules.
  if (auto f = xmlChild(n, "Filter")) {
    c->Filter = std::make_shared<s3client::Filter>();
    for (auto r : xmlChildren(xmlChild(f, "S3Key"), "FilterRule")) {
      c->Filter->S3Key.FilterRules.push_back({xmlChildText(r, "Name"), xmlChildText(r, "Value")});
    }
  }
}

// The namespace the root element is in: its prefix's declaration, or the
// default one.
std::string rootNamespace(pugi::xml_node root) {
  std::string name = root.name();
  auto colon = name.find(':');
  // A root named "s3:NotificationConfiguration" is looked up under "xmlns:s3", an unprefixed one
  // under "xmlns". An absent attribute gives an empty string.
  std::string attr = colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
  return root.attribute(attr.c_str()).value();
}

}  // namespace

std::string Arn::String() const {
  return "arn:" + Partition + ":" + Service + ":" + Region + ":" + AccountID + ":" + Resource;
}

void NotificationConfig::AddEvents(const std::vector<NotificationEventType>& events) {
  Events.insert(Events.end(), events.begin(), events.end());
}

void NotificationConfig::AddFilterPrefix(const std::string& prefix) { setRule(*this, "prefix", prefix); }
void NotificationConfig::AddFilterSuffix(const std::string& suffix) { setRule(*this, "suffix", suffix); }

bool BucketNotification::AddTopic(const NotificationConfig& c) { return addConfig(TopicConfigs, &TopicConfig::Topic, c); }
bool BucketNotification::AddQueue(const NotificationConfig& c) { return addConfig(QueueConfigs, &QueueConfig::Queue, c); }
bool BucketNotification::AddLambda(const NotificationConfig& c) {
  return addConfig(LambdaConfigs, &LambdaConfig::Lambda, c);
}
void BucketNotification::RemoveTopicByArn(const Arn& a) { removeConfig(TopicConfigs, &TopicConfig::Topic, a); }
void BucketNotification::RemoveQueueByArn(const Arn& a) { removeConfig(QueueConfigs, &QueueConfig::Queue, a); }
void BucketNotification::RemoveLambdaByArn(const Arn& a) { removeConfig(LambdaConfigs, &LambdaConfig::Lambda, a); }

std::string encodeBucketNotification(const BucketNotification& n) {
  std::string out = "<NotificationConfiguration";
  // Writing back the namespace that was read keeps the server's form; a configuration made locally
  // has none and gets a bare root element.
  if (!n.XMLName.Space.empty()) out += " xmlns=\"" + xmlEscape(n.XMLName.Space) + "\"";
  out += ">";
  for (const auto& c : n.LambdaConfigs) encodeConfig(out, "CloudFunctionConfiguration", c, "CloudFunction", c.Lambda);
  for (const auto& c : n.TopicConfigs) encodeConfig(out, "TopicConfiguration", c, "Topic", c.Topic);
  for (const auto& c : n.QueueConfigs) encodeConfig(out, "QueueConfiguration", c, "Queue", c.Queue);
  return out + "</NotificationConfiguration>";
}

rt::Result<BucketNotification> decodeBucketNotification(rt::Reader& body) {
  BucketNotification n;
  auto err = xmlDecoder(body, "NotificationConfiguration", [&](pugi::xml_node root) {
    n.XMLName = {rootNamespace(root), "NotificationConfiguration"};
    // Entries are collected kind by kind, so order is kept within a kind but not between kinds.
    // Elements that are not looked up here are dropped and will be missing when the result is
    // written back.
    for (auto c : xmlChildren(root, "CloudFunctionConfiguration")) {
      LambdaConfig k;
      decodeConfig(c, &k);
      k.Lambda = xmlChildText(c, "CloudFunction");
      n.LambdaConfigs.push_back(std::move(k));
    }
    for (auto c : xmlChildren(root, "TopicConfiguration")) {
      TopicConfig k;
      decodeConfig(c, &k);
      k.Topic = xmlChildText(c, "Topic");
      n.TopicConfigs.push_back(std::move(k));
    }
    for (auto c : xmlChildren(root, "QueueConfiguration")) {
      QueueConfig k;
      decodeConfig(c, &k);
      k.Queue = xmlChildText(c, "Queue");
      n.QueueConfigs.push_back(std::move(k));
    }
    return rt::Error();
  });
  if (!err.ok()) return rt::Unexpected(err);
  return n;
}

rt::Result<BucketNotification> Client::GetBucketNotification(const std::string& bucketName) {
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) return rt::Unexpected(e);
  RequestMetadata md;
  md.bucketName = bucketName;
  md.queryValues.Set("notification", "");
  md.contentSHA256Hex = std::string(emptySHA256Hex);
  auto r = executeMethod(rt::Background(), "GET", std::move(md));
  // Declared before the checks so that it covers each return below, and it lives until the body
  // has been decoded.
  ResponseReleaser rel{r.resp};
  if (!r.err.ok()) return rt::Unexpected(r.err);
  if (!r.resp) return rt::Unexpected(ErrInvalidArgument("Response is empty."));
  if (r.resp->StatusCode != 200) return rt::Unexpected(httpRespToErrorResponse(r.resp.get(), bucketName, ""));
  if (!r.resp->Body) return rt::Unexpected(rt::ErrEOF());
  return decodeBucketNotification(*r.resp->Body);
}

rt::Error Client::SetBucketNotification(const std::string& bucketName, const BucketNotification& bucketNotification) {
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) return e;
  std::string doc = encodeBucketNotification(bucketNotification);
  RequestMetadata md;
  md.bucketName = bucketName;
  md.queryValues.Set("notification", "");
  // Length and both digests must be taken before doc is moved into the body reader below;
  // afterwards its content is unspecified.
  md.contentLength = static_cast<int64_t>(doc.size());
  md.contentMD5Base64 = sumMD5Base64(doc);
  md.contentSHA256Hex = sum256Hex(doc);
  md.contentBody = std::make_shared<rt::StringReader>(std::move(doc));
  auto r = executeMethod(rt::Background(), "PUT", std::move(md));
  ResponseReleaser rel{r.resp};
  if (!r.err.ok()) return r.err;
  if (r.resp && r.resp->StatusCode != 200) return httpRespToErrorResponse(r.resp.get(), bucketName, "");
  return {};
}

rt::Error Client::RemoveAllBucketNotification(const std::string& bucketName) {
  // Clearing is a PUT of a configuration document without entries, not a DELETE request.
  return SetBucketNotification(bucketName, BucketNotification{});
}

}  // namespace tulvo::s3client
