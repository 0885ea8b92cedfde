/*
 * Turns the unending reply of a listen request into a channel of notification records. The public
 * methods start a task and return its channel at once; listenTask checks the bucket name and
 * endpoint, sends the request, cuts the body into lines with lineReader, decodes each line and
 * hands the record over. A 200 stream that ends or breaks leads to a new request, while a failed
 * request, another status or an overlong line ends the task with an error record. The channel is
 * closed on every way out. The get overloads decode JSON by the type of the target field.
 */
#include "s3client/listen.h"

#include <nlohmann/json.hpp>

#include "rt/select.h"
#include "rt/sync.h"
#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/stream.h"
#include "s3client/utils.h"

namespace tulvo::s3client {
namespace {

using J = nlohmann::ordered_json;

// Decoders of one JSON value into a field; false when the value's type does
// not fit. null leaves the field as it is.
bool get(const J& v, std::string* out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

bool get(const J& v, int64_t* out) {
  if (v.is_null()) return true;
  // Takes whole numbers up to 9223372036854775807. One more, 9223372036854775808, is held as
  // unsigned and refused here, since the cast would not keep its value. A number written as 1.0 is
  // a float and is refused too.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
    *out = v.get<int64_t>();
    return true;
  }
  return false;
}

// Adds to the map without clearing it. A null member is stored as an empty string, but a number or
// object as a value fails the whole map, with the earlier entries already in it.
bool get(const J& v, std::map<std::string, std::string>* out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [k, x] : v.items()) {
    std::string s;
    if (!get(x, &s)) return false;
    (*out)[k] = std::move(s);
  }
  return true;
}

// Calls field(lower-case key, value) for each member; false on a misfit.
template <class F>
bool members(const J& v, F field) {
  // A null in place of an object counts as one without members, so the target keeps its defaults.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [k, x] : v.items())
    if (!field(rt::ToLower(k), x)) return false;
  return true;
}

// The decoders stand innermost first, as each can call only the overloads declared above it. Keys
// arrive in lower case, so names compared here must be written that way: "principalId" is matched
// as "principalid". An unknown key returns true and is skipped, so new fields from a server do not
// spoil a record.
bool get(const J& v, Identity* out) {
  return members(v, [&](const std::string& k, const J& x) { return k != "principalid" || get(x, &out->PrincipalID); });
}

bool get(const J& v, BucketMeta* out) {
  return members(v, [&](const std::string& k, const J& x) {
    if (k == "name") return get(x, &out->Name);
    if (k == "owneridentity") return get(x, &out->OwnerIdentity);
    if (k == "arn") return get(x, &out->ARN);
    return true;
  });
}

bool get(const J& v, ObjectMeta* out) {
  return members(v, [&](const std::string& k, const J& x) {
    if (k == "key") return get(x, &out->Key);
    if (k == "size") return get(x, &out->Size);
    if (k == "etag") return get(x, &out->ETag);
    if (k == "versionid") return get(x, &out->VersionID);
    if (k == "sequencer") return get(x, &out->Sequencer);
    return true;
  });
}

bool get(const J& v, EventMeta* out) {
  return members(v, [&](const std::string& k, const J& x) {
    if (k == "s3schemaversion") return get(x, &out->SchemaVersion);
    if (k == "configurationid") return get(x, &out->ConfigurationID);
    if (k == "bucket") return get(x, &out->Bucket);
    if (k == "object") return get(x, &out->Object);
    return true;
  });
}

bool get(const J& v, EventSourceInfo* out) {
  return members(v, [&](const std::string& k, const J& x) {
    if (k == "host") return get(x, &out->Host);
    if (k == "port") return get(x, &out->Port);
    if (k == "useragent") return get(x, &out->UserAgent);
    return true;
  });
}

bool get(const J& v, NotificationEvent* out) {
  return members(v, [&](const std::string& k, const J& x) {
    if (k == "eventversion") return get(x, &out->EventVersion);
    if (k == "eventsource") return get(x, &out->EventSource);
    if (k == "awsregion") return get(x, &out->AwsRegion);
    if (k == "eventtime") return get(x, &out->EventTime);
    if (k == "eventname") return get(x, &out->EventName);
    if (k == "useridentity") return get(x, &out->UserIdentity);
    if (k == "requestparameters") return get(x, &out->RequestParameters);
    if (k == "responseelements") return get(x, &out->ResponseElements);
    if (k == "s3") return get(x, &out->S3);
    if (k == "source") return get(x, &out->Source);
    return true;
  });
}

bool get(const J& v, std::vector<NotificationEvent>* out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  // Keys that differ only in case, such as "Records" and "records", both reach this decoder;
  // clearing makes the later list replace the earlier one instead of adding to it.
  out->clear();
  for (const auto& x : v) {
    NotificationEvent e;
    // One misfit event fails the whole list; decodeNotificationLine then drops the record with the
    // events decoded so far.
    if (!get(x, &e)) return false;
    out->push_back(std::move(e));
  }
  return true;
}

// The lines of a reply body, each at most kMaxNotificationLine bytes with
// its line end; a carriage return before the line feed is dropped.
class lineReader {
 public:
  enum Status { kLine, kEnd, kTooLong, kFailed };
  explicit lineReader(rt::Reader& r) : r_(r) {}

  // Returns lines already in the buffer before reading again, even after the body has ended. A
  // last line without a line feed still counts as a line, but only after a plain end of file;
  // after a failed read the unfinished rest is not returned.
  Status Next(std::string* line) {
    for (;;) {
      size_t nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        // The line feed counts towards the limit, the carriage return as well.
        if (nl - start_ + 1 > kMaxNotificationLine) return kTooLong;
        line->assign(buf_, start_, nl - start_);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        start_ = nl + 1;
        return kLine;
      }
      // With this many bytes and no line feed, the finished line would exceed the limit. Stopping
      // here keeps an endless line from growing the buffer without bound.
      if (buf_.size() - start_ >= kMaxNotificationLine) return kTooLong;
      if (ended_) {
        if (!err_.ok()) return kFailed;
        if (start_ == buf_.size()) return kEnd;
        line->assign(buf_, start_);
        start_ = buf_.size();
        return kLine;
      }
      // Drops the lines already returned, so the buffer holds just the unfinished line before more
      // is added.
      buf_.erase(0, start_);
      start_ = 0;
      char chunk[16 * 1024];
      auto r = r_.Read(chunk);
      // Appended before the error is looked at, since a read can deliver its last bytes together
      // with the error.
      buf_.append(chunk, r.n);
      if (!r.err.ok()) {
        ended_ = true;
        if (r.err != rt::ErrEOF()) err_ = r.err;
      }
    }
  }

 private:
  rt::Reader& r_;
  std::string buf_;
  size_t start_ = 0;
  bool ended_ = false;
  rt::Error err_;
};

NotificationInfo errorRecord(rt::Error e) {
  NotificationInfo n;
  n.Err = std::move(e);
  return n;
}

// Closes a reply body without reading it to its end: a listen reply has no
// end, and the connection is not reused after an unfinished transfer.
struct BodyCloser {
  std::shared_ptr<http::Response> resp;
  ~BodyCloser() { Close(); }
  void Close() {
    if (resp && resp->Body) (void)resp->Body->Close();  // nothing more is wanted of it
    resp.reset();
  }
};

void listenTask(const std::shared_ptr<Client>& c, const rt::Context& base, const std::string& bucketName,
                const std::string& prefix, const std::string& suffix, const std::vector<std::string>& events,
                const rt::Chan<NotificationInfo>& out, const rt::Chan<rt::Unit>& doneCh) {
  // Declared first and so destroyed last: the channel closes only after the watcher has stopped
  // and the last record has been offered.
  struct QueueCloser {
    rt::Chan<NotificationInfo> ch;
    ~QueueCloser() { ch.Close(); }
  } queueCloser{out};
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) {
    handOver(out, doneCh, errorRecord(e));
    return;
  }
  auto endpoint = c->EndpointURL();
  if (s3utils::IsAmazonEndpoint(endpoint) || s3utils::IsGoogleEndpoint(endpoint)) {
    handOver(out, doneCh,
             errorRecord(ErrAPINotSupported(
                 "Listening for bucket notification is specific only to `s3client` server endpoints")));
    return;
  }

  // The requests end with the caller's context, and the done signal ends
  // them too, so that a quiet bucket does not keep the task waiting.
  auto [ctx, cancel] = rt::WithCancel(base);
  rt::Chan<rt::Unit> finished(0);
  rt::WaitGroup watcher;
  // Waits for the first of three events: the done signal, the end of this task or the end of the
  // context. Each leads to cancel, which also releases the derived context when the task ends by
  // itself.
  watcher.Go([doneCh, finished, ctx = ctx, cancel = cancel] {
    rt::Select s;
    s.Recv(doneCh);
    s.Recv(finished);
    s.Done(ctx);
    s.Wait();
    cancel();
  });
  // Closing finished wakes the watcher when neither the done signal nor a cancel has come; without
  // it the wait below would never return.
  struct StopWatcher {
    rt::Chan<rt::Unit> finished;
    rt::WaitGroup& wg;
    ~StopWatcher() {
      finished.Close();
      wg.Wait();
    }
  } stopWatcher{finished, watcher};

  auto settings = c->GetRetrySettings();
  LockedRandSource rnd(static_cast<int64_t>(rt::SteadyClock::now().time_since_epoch().count()));
  int attempts = 0;  // since the last healthy reply
  rt::SteadyTime lastStart{};
  while (ctx.Err().ok()) {
    if (attempts > 0) {
      // The wait is counted from the start of the last request, not from its end. With a backoff
      // of 2s and a stream that lasted 1.5s, 0.5s is left to sleep; a stream that lasted 3s is
      // followed by a new request at once.
      auto until = lastStart + retryBackoff(attempts, settings.unit, settings.cap, 1.0, rnd);
      auto left = until - rt::SteadyClock::now();
      if (left > rt::Duration(0)) (void)rt::SleepCtx(ctx, std::chrono::duration_cast<rt::Duration>(left));  // a cancelled wait is seen by the next attempt
      if (!ctx.Err().ok()) break;
    }
    lastStart = rt::SteadyClock::now();
    // Raised before the request, so a 200 reply that ends without delivering a record makes the
    // next round wait, and longer runs of such replies reach retryBackoff with a higher count.
    ++attempts;

    RequestMetadata md;
    md.bucketName = bucketName;
    md.queryValues.Set("prefix", prefix);
    md.queryValues.Set("suffix", suffix);
    // Add and not Set, so that two events give two "events" values in the query instead of the
    // second replacing the first.
    for (const auto& e : events) md.queryValues.Add("events", e);
    md.contentSHA256Hex = std::string(emptySHA256Hex);
    auto r = c->executeMethod(ctx, "GET", std::move(md));
    if (!r.err.ok() || !r.resp) {
      // A request that failed because of the cancel is no error of its own; the code after the
      // loop decides whether the caller is told.
      if (!ctx.Err().ok()) break;
      handOver(out, doneCh, errorRecord(r.err.ok() ? ErrInvalidArgument("Response is empty.") : r.err), ctx);
      return;
    }
    if (r.resp->StatusCode != 200) {
      // The error is built before the response is closed, as it is made from that response.
      auto e = httpRespToErrorResponse(r.resp.get(), bucketName, "");
      closeResponse(r.resp.get());
      handOver(out, doneCh, errorRecord(e), ctx);
      return;
    }
    BodyCloser body{r.resp};
    if (!r.resp->Body) continue;
    lineReader lines(*r.resp->Body);
    std::string line;
    for (;;) {
      auto st = lines.Next(&line);
      if (st == lineReader::kTooLong) {
        handOver(out, doneCh,
                 errorRecord(rt::Errorf("A bucket notification is longer than {} bytes", kMaxNotificationLine)), ctx);
        return;
      }
      // A plain end and a failed read are treated alike: both leave the inner loop and reconnect,
      // and the read error is not reported.
      if (st != lineReader::kLine) break;
      auto rec = decodeNotificationLine(line);
      if (!rec) continue;  // keep-alive blanks and other text
      // A false result means the record was not handed over, and the task ends.
      if (!handOver(out, doneCh, std::move(*rec), ctx)) return;
      attempts = 0;  // a working stream: the next reconnect is not a retry
    }
  }
  // Stopped by the done signal, or by the caller's context, which is told.
  if (!base.Err().ok()) out.TrySend(errorRecord(base.Err()));
}

}  // namespace

std::string NotificationEvent::JSON() const {
  // J keeps members in the order they are added, so the order of these lines is the order of the
  // output.
  J j;
  j["eventVersion"] = EventVersion;
  j["eventSource"] = EventSource;
  j["awsRegion"] = AwsRegion;
  j["eventTime"] = EventTime;
  j["eventName"] = EventName;
  // Doubled braces make an object: the inner list is a pair that begins with a string, which the
  // JSON library takes as key and value.
  j["userIdentity"] = {{"principalId", UserIdentity.PrincipalID}};
  j["requestParameters"] = RequestParameters;
  j["responseElements"] = ResponseElements;
  J object;
  object["key"] = S3.Object.Key;
  // Size, eTag and versionId are left out when zero or empty, while the other fields are written
  // even when empty. Reading the text back gives the same values, since an absent member leaves
  // the field's default.
  if (S3.Object.Size != 0) object["size"] = S3.Object.Size;
  if (!S3.Object.ETag.empty()) object["eTag"] = S3.Object.ETag;
  if (!S3.Object.VersionID.empty()) object["versionId"] = S3.Object.VersionID;
  object["sequencer"] = S3.Object.Sequencer;
  j["s3"] = {{"s3SchemaVersion", S3.SchemaVersion},
             {"configurationId", S3.ConfigurationID},
             {"bucket",
              {{"name", S3.Bucket.Name},
               {"ownerIdentity", {{"principalId", S3.Bucket.OwnerIdentity.PrincipalID}}},
               {"arn", S3.Bucket.ARN}}},
             {"object", object}};
  j["source"] = {{"host", Source.Host}, {"port", Source.Port}, {"userAgent", Source.UserAgent}};
  return j.dump();
}

rt::Result<NotificationInfo> decodeNotificationLine(std::string_view line) {
  // The last argument turns exceptions off, so bad text, a blank line included, gives a discarded
  // value to test for.
  auto j = J::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded()) return rt::Unexpected(rt::Error::New("not a JSON document"));
  NotificationInfo out;
  // "{}" and "null" both pass and give a record with no events and no error, which listenTask
  // hands over like any other; an array or a bare number does not.
  bool ok = members(j, [&](const std::string& k, const J& x) { return k != "records" || get(x, &out.Records); });
  if (!ok) return rt::Unexpected(rt::Error::New("not a notification record"));
  return out;
}

rt::Chan<NotificationInfo> Client::ListenBucketNotification(const std::string& bucketName, const std::string& prefix,
                                                            const std::string& suffix,
                                                            const std::vector<std::string>& events,
                                                            rt::Chan<rt::Unit> doneCh) {
  return ListenBucketNotificationWithContext(rt::Background(), bucketName, prefix, suffix, events, std::move(doneCh));
}

rt::Chan<NotificationInfo> Client::ListenBucketNotificationWithContext(const rt::Context& ctx,
                                                                       const std::string& bucketName,
                                                                       const std::string& prefix,
                                                                       const std::string& suffix,
                                                                       const std::vector<std::string>& events,
                                                                       rt::Chan<rt::Unit> doneCh) {
  rt::Chan<NotificationInfo> out(1);
  // The task outlives this call, so it holds copies of the arguments, to which listenTask takes
  // references, and a shared pointer that keeps the client alive. The client must therefore
  // already be owned by a shared_ptr.
  rt::Go([self = shared_from_this(), ctx, bucketName, prefix, suffix, events, out, doneCh] {
    listenTask(self, ctx, bucketName, prefix, suffix, events, out, doneCh);
  });
  return out;
}

}  // namespace tulvo::s3client
