// The records of the bucket-notification listen extension: one long-lived
// GET on a bucket whose reply is a JSON document per line, each carrying
// event records. Client::ListenBucketNotification follows it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace tulvo::s3client {

struct Identity {
  std::string PrincipalID;
};

struct BucketMeta {
  std::string Name;
  Identity OwnerIdentity;
  std::string ARN;
};

// Key as the server sends it: URL-encoded in query form.
struct ObjectMeta {
  std::string Key;
  int64_t Size = 0;
  std::string ETag;
  std::string VersionID;
  std::string Sequencer;
};

struct EventMeta {
  std::string SchemaVersion;
  std::string ConfigurationID;
  BucketMeta Bucket;
  ObjectMeta Object;
};

// Who made the change; the user agent lets a client know its own changes.
struct EventSourceInfo {
  std::string Host;
  std::string Port;
  std::string UserAgent;
};

struct NotificationEvent {
  std::string EventVersion;
  std::string EventSource;
  std::string AwsRegion;
  std::string EventTime;
  std::string EventName;
  Identity UserIdentity;
  std::map<std::string, std::string> RequestParameters;
  std::map<std::string, std::string> ResponseElements;
  EventMeta S3;
  EventSourceInfo Source;

  // The wire form's keys; size, eTag and versionId left out when empty.
  std::string JSON() const;
};

// One item of a listen stream: the records of one line, or (last) an error.
struct NotificationInfo {
  std::vector<NotificationEvent> Records;
  rt::Error Err;
};

// One line of a listen reply; keys match without regard to letter case (the
// last of duplicates wins) and unknown keys are ignored. A line that is not
// such a document is an error.
rt::Result<NotificationInfo> decodeNotificationLine(std::string_view line);

// The longest line a listen reply may carry, line end included.
inline constexpr size_t kMaxNotificationLine = 64 * 1024;

}  // namespace tulvo::s3client
