// Log forms of the activity messages that the shared logger writes as
// fields.
#pragma once

#include "common/log/field.h"
#include "common/proto/activity/types.h"

namespace tulvo::activity {

// "UserId", "ObjectId" (each only when not empty), "Events" (only when not
// empty), "ObjectType" (only when not 0, so a node's subscription leaves it
// out).
void MarshalLogObject(const Subscription* s, log::ObjectEncoder& enc);
// "BoxName", "Language", "ContextData", "StreamFilter" (each only when not
// empty), "Offset", "Limit" (each only when not 0), then "UnreadCountOnly"
// and "AsDigest" always. The context and point of view are not written.
void MarshalLogObject(const StreamActivitiesRequest* r, log::ObjectEncoder& enc);
// "BoxName", "JsonType", "OwnerId" (each only when not empty), "OwnerType"
// (only when not 0); never the activity.
void MarshalLogObject(const PostActivityEvent* e, log::ObjectEncoder& enc);

// The message as an object under "ActivitySubscription",
// "StreamActivitiesRequest" or "PostActivityEvent".
log::Field LogField(const Subscription* s);
log::Field LogField(const StreamActivitiesRequest* r);
log::Field LogField(const PostActivityEvent* e);

}  // namespace tulvo::activity
