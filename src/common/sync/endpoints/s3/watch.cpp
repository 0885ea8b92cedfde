// Bucket notifications as watcher events. The endpoint's own writes carry
// its user agent and are dropped.
#include <atomic>

#include "common/log/log.h"
#include "common/sync/endpoints/s3/client.h"
#include "rt/path.h"
#include "rt/sync.h"
#include "rt/text.h"
#include "rt/url.h"
#include "s3client/errors.h"

namespace tulvo::s3 {

namespace {

// The session's close marker ("close-" before the session name) is the
// batcher's cue that a session ended; only the identity object's event
// keeps it.
model::MetadataMap withoutCloseMarker(const model::MetadataMap& in) {
  model::MetadataMap out = in;
  if (auto it = out.find("X-Dovra-Session"); it != out.end() && rt::HasPrefix(it->second, "close-")) {
    it->second = it->second.substr(6);
  }
  return out;
}

struct WatchState {
  std::atomic<bool> closed{false};
};

}  // namespace

rt::Result<std::shared_ptr<model::WatchObject>> Client::Watch(const std::string& recursivePath) {
  auto w = std::make_shared<model::WatchObject>();
  w->EventInfoChan = rt::Chan<model::EventInfo>(0);
  w->ErrorChan = rt::Chan<rt::Error>(0);
  w->DoneChan = rt::Chan<bool>(0);
  w->ConnectionInfo = rt::Chan<model::WatchConnectionInfo>(0);
  auto state = std::make_shared<WatchState>();
  rt::Chan<rt::Unit> stopListening(0);

  log::Logger(globalContext).Debug("Watching Bucket", log::String("bucket", Bucket));

  // The closer: the consumer's done ends the listening, then the channels;
  // a pump blocked on a send sees the closed channel and stops.
  rt::Go([w, state, stopListening] {
    (void)w->DoneChan.Recv();  // closed or sent, both mean done
    state->closed = true;
    stopListening.Close();
    w->EventInfoChan.Close();
    w->ErrorChan.Close();
    w->ConnectionInfo.Close();
  });

  auto notifications = Mc->ListenBucketNotification(Bucket, getFullPath(recursivePath), "",
                                                    {"s3:ObjectCreated:*", "s3:ObjectRemoved:*"}, stopListening);
  std::shared_ptr<model::PathSyncSource> self = shared_from_this();
  rt::Go([this, self, w, state, notifications] {
    auto logger = log::Logger(globalContext);
    // The engine starts a task's first sync once both sides said they are
    // connected; a listening failure takes it back.
    if (!w->ConnectionInfo.Send(model::WatchConnected)) return;
    while (auto info = notifications.Recv()) {
      if (state->closed) return;
      if (!info->Err.ok()) {
        if (s3client::ToErrorResponse(info->Err).Code == "APINotSupported") {
          w->ErrorChan.Send(rt::Error::New("API Not Supported"));
          return;
        }
        if (!w->ErrorChan.Send(info->Err)) return;
        if (!w->ConnectionInfo.Send(model::WatchDisconnected)) return;
      }
      for (const NotificationEvent& rec : info->Records) {
        if (state->closed) return;
        auto unescaped = rt::url::QueryUnescape(rec.Key);
        if (!unescaped) {
          if (!w->ErrorChan.Send(unescaped.error())) return;
          continue;
        }
        std::string key = *unescaped;
        // As in the walk: a NUL ends a name on the local side, so the event
        // would be applied to the file named by what comes before it.
        if (key.find('\0') != std::string::npos) {
          logger.Error("Skipping an object whose key holds a NUL character", log::String("key", ShownKey(key)));
          continue;
        }
        std::optional<std::string> idKey;
        if (IsFolderIdObject(key)) {
          idKey = key;
          key = key.find('/') == std::string::npos ? std::string() : key.substr(0, key.rfind('/'));
        }
        if (rt::Contains(rec.SourceUserAgent, UserAgentAppName)) continue;

        model::EventInfo ev;
        ev.Time = rec.EventTime;
        ev.Path = getLocalPath(key);
        ev.Folder = idKey.has_value();
        ev.Source = self;
        ev.Host = rec.SourceHost;
        ev.Port = rec.SourcePort;
        ev.UserAgent = rec.SourceUserAgent;
        ev.Metadata = idKey ? withoutCloseMarker(rec.RequestParameters) : rec.RequestParameters;

        auto identityEvent = [&](const model::EventInfo& folderEv) {
          model::EventInfo f = folderEv;
          f.Path = getLocalPath(*idKey);
          f.Folder = false;
          f.Metadata = rec.RequestParameters;
          return f;
        };

        if (rt::HasPrefix(rec.EventName, "s3:ObjectCreated:")) {
          ev.Type = model::EventCreate;
          ev.Size = rec.Size;
          ev.Etag = rec.ETag;
          logger.Debug("S3 Event", log::String("event", "ObjectCreated"), log::String("path", ev.Path));
          if (state->closed || !w->EventInfoChan.Send(ev)) return;
          if (idKey) {
            logger.Debug("S3 Event", log::String("event", "ObjectCreated"), log::String("path", *idKey));
            if (state->closed || !w->EventInfoChan.Send(identityEvent(ev))) return;
          }
        } else if (rt::HasPrefix(rec.EventName, "s3:ObjectRemoved:")) {
          ev.Type = model::EventRemove;
          logger.Debug("S3 Event", log::String("event", "ObjectRemoved"), log::String("path", ev.Path));
          if (state->closed || !w->EventInfoChan.Send(ev)) return;
          if (idKey) {
            logger.Debug("S3 Event", log::String("event", "ObjectRemoved"), log::String("path", *idKey));
            if (state->closed || !w->EventInfoChan.Send(identityEvent(ev))) return;
          }
        } else if (rec.EventName == "s3:ObjectAccessed:Get" || rec.EventName == "s3:ObjectAccessed:Head") {
          ev.Type = rec.EventName == "s3:ObjectAccessed:Get" ? "ObjectAccessed:Read" : "ObjectAccessed:Stat";
          if (idKey) {
            ev.Path = getLocalPath(*idKey);
            ev.Metadata = rec.RequestParameters;
          }
          ev.Folder = false;
          ev.Size = rec.Size;
          ev.Etag = rec.ETag;
          if (state->closed || !w->EventInfoChan.Send(ev)) return;
        }
      }
    }
  });
  return w;
}

}  // namespace tulvo::s3
