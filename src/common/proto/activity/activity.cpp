/*
 * Turns activity messages into structured log fields. LogField wraps a message in a field whose
 * encoder later calls the matching MarshalLogObject overload, which writes the keys in a fixed
 * order and skips empty texts and zero numbers.
 */
#include "common/proto/activity/activity.h"

#include <memory>

#include <nlohmann/json.hpp>

namespace tulvo::activity {

namespace {

template <class T>
log::Field object(std::string key, const T* r) {
  // The encoder owns a copy, so the caller may change or free the message before the field is
  // written. A null message stays null and is logged as an empty object.
  std::shared_ptr<const T> copy = r ? std::make_shared<const T>(*r) : nullptr;
  return log::Object(std::move(key), [copy](log::ObjectEncoder& enc) { MarshalLogObject(copy.get(), enc); });
}

void addText(log::ObjectEncoder& enc, std::string_view key, const std::string& v) {
  if (!v.empty()) enc.AddString(key, v);
}

}  // namespace

void MarshalLogObject(const Subscription* s, log::ObjectEncoder& enc) {
  if (!s) return;
  addText(enc, "UserId", s->userid());
  addText(enc, "ObjectId", s->objectid());
  if (!s->events().empty()) {
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (const auto& e : s->events()) events.push_back(e);
    enc.AddReflected("Events", events);
  }
  // Zero is the enum's NODE value, so a missing key and a node look the same in the log.
  if (s->objecttype() != 0) enc.AddInt64("ObjectType", s->objecttype());
}

void MarshalLogObject(const StreamActivitiesRequest* r, log::ObjectEncoder& enc) {
  if (!r) return;
  addText(enc, "BoxName", r->boxname());
  addText(enc, "Language", r->language());
  addText(enc, "ContextData", r->contextdata());
  addText(enc, "StreamFilter", r->streamfilter());
  // Tested against zero and not for being positive, so an offset of -1 is still logged.
  if (r->offset() != 0) enc.AddInt64("Offset", r->offset());
  if (r->limit() != 0) enc.AddInt64("Limit", r->limit());
  enc.AddBool("UnreadCountOnly", r->unreadcountonly());
  enc.AddBool("AsDigest", r->asdigest());
}

void MarshalLogObject(const PostActivityEvent* e, log::ObjectEncoder& enc) {
  if (!e) return;
  addText(enc, "BoxName", e->boxname());
  addText(enc, "JsonType", e->jsontype());
  addText(enc, "OwnerId", e->ownerid());
  if (e->ownertype() != 0) enc.AddInt64("OwnerType", e->ownertype());
}

log::Field LogField(const Subscription* s) { return object("ActivitySubscription", s); }
log::Field LogField(const StreamActivitiesRequest* r) { return object("StreamActivitiesRequest", r); }
log::Field LogField(const PostActivityEvent* e) { return object("PostActivityEvent", e); }

}  // namespace tulvo::activity
