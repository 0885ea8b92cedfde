// The generated messages of "activitystream.proto" under our own namespace
// (see tree/types.h for why).
#pragma once

#include "activity/activitystream.pb.h"

namespace tulvo::activity {
using Object = ::activity::Object;
using PostActivityRequest = ::activity::PostActivityRequest;
using PostActivityResponse = ::activity::PostActivityResponse;
using PostActivityEvent = ::activity::PostActivityEvent;
using StreamActivitiesRequest = ::activity::StreamActivitiesRequest;
using StreamActivitiesResponse = ::activity::StreamActivitiesResponse;
using Subscription = ::activity::Subscription;
using SubscribeRequest = ::activity::SubscribeRequest;
using SubscribeResponse = ::activity::SubscribeResponse;
using SearchSubscriptionsRequest = ::activity::SearchSubscriptionsRequest;
using SearchSubscriptionsResponse = ::activity::SearchSubscriptionsResponse;
using UnreadActivitiesRequest = ::activity::UnreadActivitiesRequest;
using UnreadActivitiesResponse = ::activity::UnreadActivitiesResponse;
using UserLastActivityRequest = ::activity::UserLastActivityRequest;
using UserLastActivityResponse = ::activity::UserLastActivityResponse;
using ObjectType = ::activity::ObjectType;
using StreamContext = ::activity::StreamContext;
using SummaryPointOfView = ::activity::SummaryPointOfView;
using OwnerType = ::activity::OwnerType;
}  // namespace tulvo::activity
