// A bucket's notification configuration: which events of the bucket go to
// which topics, queues and cloud functions, with its editing operations and
// its XML document. Client reads, replaces and clears it on the server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rt/error.h"
#include "rt/io.h"

namespace tulvo::s3client {

struct Arn {
  std::string Partition;
  std::string Service;
  std::string Region;
  std::string AccountID;
  std::string Resource;
  // "arn:" and the five parts joined by ":" (empty parts stay empty).
  std::string String() const;
};

using NotificationEventType = std::string;

struct FilterRule {
  std::string Name;
  std::string Value;
};

struct S3Key {
  std::vector<FilterRule> FilterRules;
};

struct Filter {
  s3client::S3Key S3Key;
};

struct NotificationConfig {
  std::string ID;
  s3client::Arn Arn;  // neither written nor read
  std::vector<NotificationEventType> Events;
  // Shared between configurations that were given the same filter; the
  // duplicate test compares the references.
  std::shared_ptr<s3client::Filter> Filter;

  void AddEvents(const std::vector<NotificationEventType>& events);
  // Sets the first "prefix" ("suffix") rule, or appends one.
  void AddFilterPrefix(const std::string& prefix);
  void AddFilterSuffix(const std::string& suffix);
};

struct TopicConfig : NotificationConfig {
  std::string Topic;
};
struct QueueConfig : NotificationConfig {
  std::string Queue;
};
struct LambdaConfig : NotificationConfig {
  std::string Lambda;
};

struct BucketNotification {
  // The root element's namespace as it was read; empty for one made here.
  struct Name {
    std::string Space;
    std::string Local;
  } XMLName;
  std::vector<LambdaConfig> LambdaConfigs;
  std::vector<TopicConfig> TopicConfigs;
  std::vector<QueueConfig> QueueConfigs;

  // False, changing nothing, when an entry of the kind has the same target,
  // the same filter reference and an event in common.
  bool AddTopic(const NotificationConfig& config);
  bool AddQueue(const NotificationConfig& config);
  bool AddLambda(const NotificationConfig& config);
  void RemoveTopicByArn(const s3client::Arn& arn);
  void RemoveQueueByArn(const s3client::Arn& arn);
  void RemoveLambdaByArn(const s3client::Arn& arn);
};

// The "NotificationConfiguration" document.
std::string encodeBucketNotification(const BucketNotification& n);
rt::Result<BucketNotification> decodeBucketNotification(rt::Reader& body);

}  // namespace tulvo::s3client
