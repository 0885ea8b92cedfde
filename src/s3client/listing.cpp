/*
 * Lists buckets, objects, incomplete uploads and the parts of an upload, on two levels. The query
 * methods send one GET and decode one XML page; the streaming methods start a task that fetches
 * page after page, carries a marker or token forward and hands the items over through a channel of
 * capacity one. Failures travel in a stream as items with Err set, and the channel is closed when
 * its task ends. Object and upload pages are requested with URL-encoded names, which decoding
 * turns back, so keys and markers are in real form between pages. A caller that stops reading
 * early has to close its done channel, since the task may be waiting to hand over an item.
 */
#include "s3client/listing.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "rt/select.h"
#include "rt/sync.h"
#include "rt/text.h"
#include "rt/url.h"
#include "s3client/client.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/stream.h"
#include "s3client/utils.h"
#include "s3client/xmlfields.h"

namespace tulvo::s3client {

// Zero means "no wish" and gets the full page, as does a request above the limit: 0 and 5000 both
// give 1000, while 250 stays 250.
int64_t listPageSize(int64_t requested) { return requested == 0 || requested > 1000 ? 1000 : requested; }

// ordered_json keeps the order of insertion, so name is written before creationDate; the plain
// json type would sort the keys.
std::string BucketInfo::JSON() const {
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["creationDate"] = rt::FormatRFC3339Nano(CreationDate);
  return j.dump();
}

namespace {

// A name of a URL-encoded page back to its real form.
rt::Error urlDecoded(std::string* s) {
  // Query form matters here: + becomes a blank and %2B a plus sign, so "dir%2Fa+b" turns into
  // "dir/a b". A malformed escape is returned as an error and leaves the string as it was.
  auto d = rt::url::QueryUnescape(*s);
  if (!d) return d.error();
  *s = std::move(*d);
  return {};
}

// The test is on what the reply declares, not on what was requested. A server that ignores the
// encoding-type parameter sends plain names, and decoding those would spoil keys that hold a real
// + or %.
bool isURLEncoded(const std::string& encodingType) { return rt::EqualFold(encodingType, "url"); }

// The prefixes are stored as sent; the page decoders that call this decode them later, once the
// encoding type is known.
void decodeCommonPrefixes(pugi::xml_node root, std::vector<CommonPrefix>* out) {
  for (auto n : xmlChildren(root, "CommonPrefixes")) out->push_back({xmlChildText(n, "Prefix")});
}

rt::Error decodeContents(pugi::xml_node root, std::vector<ObjectInfo>* out) {
  for (auto n : xmlChildren(root, "Contents")) {
    ObjectInfo o;
    o.Key = xmlChildText(n, "Key");
    o.ETag = xmlChildText(n, "ETag");
    o.StorageClass = xmlChildText(n, "StorageClass");
    o.ContentType = xmlChildText(n, "ContentType");
    auto ow = xmlChild(n, "Owner");
    o.Owner.ID = xmlChildText(ow, "ID");
    o.Owner.DisplayName = xmlChildText(ow, "DisplayName");
    // The first failure is kept and skips the fields after it. The entry is still appended before
    // the error is returned, so a failed page can end in a half-filled object.
    auto e = xmlTime(n, "LastModified", &o.LastModified);
    if (e.ok()) e = xmlInt64(n, "Size", &o.Size);
    out->push_back(std::move(o));
    if (!e.ok()) return e;
  }
  return {};
}

// The keys and prefixes of a URL-encoded page, and the names in `more`.
rt::Error decodeNames(std::vector<ObjectInfo>& contents, std::vector<CommonPrefix>& prefixes,
                      std::initializer_list<std::string*> more) {
  // Stops at the first name that can't be decoded. The names before it are already in real form
  // and the later ones are not, so after an error the page is a mixture and must not be used for
  // its names.
  for (auto& o : contents)
    if (auto e = urlDecoded(&o.Key); !e.ok()) return e;
  for (auto& p : prefixes)
    if (auto e = urlDecoded(&p.Prefix); !e.ok()) return e;
  for (auto* s : more)
    if (auto e = urlDecoded(s); !e.ok()) return e;
  return {};
}

// Runs one GET of a listing and decodes its body with `decode`.
template <class Page>
std::pair<Page, rt::Error> listingRequest(Client& c, const rt::Context& ctx, RequestMetadata md,
                                          rt::Error (*decode)(pugi::xml_node, Page*)) {
  // md is moved into executeMethod below, so the bucket name needed for an error reply has to be
  // copied out first.
  std::string bucket = md.bucketName;
  md.contentSHA256Hex = std::string(emptySHA256Hex);
  auto r = c.executeMethod(ctx, "GET", std::move(md));
  // Stands before the checks so that it covers each return below, including one where an error and
  // a reply came together.
  ResponseReleaser rel{r.resp};
  if (!r.err.ok()) return {{}, r.err};
  if (!r.resp) return {{}, ErrInvalidArgument("Response is empty.")};
  if (r.resp->StatusCode != 200) return {{}, httpRespToErrorResponse(r.resp.get(), bucket, "")};
  Page page;
  // A 200 without a body is an error with an empty page, not an empty listing; a caller can't take
  // it for a bucket without objects.
  if (!r.resp->Body) return {page, rt::ErrEOF()};
  // `decode` fills the page in place, so on a decoding error the pair holds whatever was read up
  // to then. Callers must look at the error before the page.
  auto err = xmlDecoder(*r.resp->Body, "", [&](pugi::xml_node root) { return decode(root, &page); });
  return {std::move(page), err};
}

ObjectInfo errorItem(rt::Error e) {
  ObjectInfo o;
  o.Err = std::move(e);
  return o;
}

// A common prefix travels as an object with nothing but its Key set: with the delimiter "/", the
// keys "a/1" and "a/2" arrive as the single item "a/".
ObjectInfo prefixItem(std::string prefix) {
  ObjectInfo o;
  o.Key = std::move(prefix);
  return o;
}

// The bucket name is checked first, so its error is the one reported when both names are bad.
rt::Error checkListingNames(const std::string& bucketName, const std::string& prefix) {
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) return e;
  return s3utils::CheckValidObjectNamePrefix(prefix);
}

// Lets bad arguments reach the caller the same way as a failed request: the reader receives one
// error item and then the end of the stream. The capacity of one is needed because nobody can be
// receiving before this returns.
rt::Chan<ObjectInfo> failedStream(rt::Error e) {
  rt::Chan<ObjectInfo> ch(1);
  ch.Send(errorItem(std::move(e)));  // buffered: never waits
  ch.Close();
  return ch;
}

rt::Error noProgress(const std::string& position) {
  return rt::Errorf("Truncated response makes no progress: the next page would start at {} again",
                    rt::Quote(position));
}

}  // namespace

// Reads all fields as sent and decodes the names last, because the encoding type applies to keys
// and prefixes that were collected before it was read.
rt::Error decodeListBucketResult(pugi::xml_node root, ListBucketResult* out) {
  decodeCommonPrefixes(root, &out->CommonPrefixes);
  if (auto e = decodeContents(root, &out->Contents); !e.ok()) return e;
  out->Delimiter = xmlChildText(root, "Delimiter");
  out->EncodingType = xmlChildText(root, "EncodingType");
  if (auto e = xmlBool(root, "IsTruncated", &out->IsTruncated); !e.ok()) return e;
  out->Marker = xmlChildText(root, "Marker");
  if (auto e = xmlInt64(root, "MaxKeys", &out->MaxKeys); !e.ok()) return e;
  out->Name = xmlChildText(root, "Name");
  out->NextMarker = xmlChildText(root, "NextMarker");
  out->Prefix = xmlChildText(root, "Prefix");
  if (!isURLEncoded(out->EncodingType)) return {};
  // NextMarker has to be decoded because it goes back as a query value, which is encoded again on
  // sending: "a%2Fb" left as it is would go out as "a%252Fb" and name another position.
  return decodeNames(out->Contents, out->CommonPrefixes,
                     {&out->Delimiter, &out->Marker, &out->NextMarker, &out->Prefix});
}

rt::Error decodeListBucketV2Result(pugi::xml_node root, ListBucketV2Result* out) {
  decodeCommonPrefixes(root, &out->CommonPrefixes);
  if (auto e = decodeContents(root, &out->Contents); !e.ok()) return e;
  out->Delimiter = xmlChildText(root, "Delimiter");
  out->EncodingType = xmlChildText(root, "EncodingType");
  if (auto e = xmlBool(root, "IsTruncated", &out->IsTruncated); !e.ok()) return e;
  if (auto e = xmlInt64(root, "MaxKeys", &out->MaxKeys); !e.ok()) return e;
  out->Name = xmlChildText(root, "Name");
  out->NextContinuationToken = xmlChildText(root, "NextContinuationToken");
  out->ContinuationToken = xmlChildText(root, "ContinuationToken");
  out->Prefix = xmlChildText(root, "Prefix");
  out->FetchOwner = xmlChildText(root, "FetchOwner");
  out->StartAfter = xmlChildText(root, "StartAfter");
  if (!isURLEncoded(out->EncodingType)) return {};
  // The two continuation tokens are left out on purpose: they are opaque and must return to the
  // server unchanged. Decoding would turn a token such as "x+y" into "x y".
  return decodeNames(out->Contents, out->CommonPrefixes, {&out->Delimiter, &out->Prefix, &out->StartAfter});
}

rt::Error decodeListMultipartUploadsResult(pugi::xml_node root, ListMultipartUploadsResult* out) {
  out->Bucket = xmlChildText(root, "Bucket");
  out->KeyMarker = xmlChildText(root, "KeyMarker");
  out->UploadIDMarker = xmlChildText(root, "UploadIdMarker");
  out->NextKeyMarker = xmlChildText(root, "NextKeyMarker");
  out->NextUploadIDMarker = xmlChildText(root, "NextUploadIdMarker");
  out->EncodingType = xmlChildText(root, "EncodingType");
  if (auto e = xmlInt64(root, "MaxUploads", &out->MaxUploads); !e.ok()) return e;
  if (auto e = xmlBool(root, "IsTruncated", &out->IsTruncated); !e.ok()) return e;
  for (auto n : xmlChildren(root, "Upload")) {
    ObjectMultipartInfo u;
    auto in = xmlChild(n, "Initiator");
    u.Initiator.ID = xmlChildText(in, "ID");
    u.Initiator.DisplayName = xmlChildText(in, "DisplayName");
    auto ow = xmlChild(n, "Owner");
    u.Owner.DisplayName = xmlChildText(ow, "DisplayName");
    u.Owner.ID = xmlChildText(ow, "ID");
    u.StorageClass = xmlChildText(n, "StorageClass");
    u.Key = xmlChildText(n, "Key");
    u.UploadID = xmlChildText(n, "UploadId");
    // As with objects, a bad date skips the size, and the entry is appended before the error ends
    // the decoding.
    auto e = xmlTime(n, "Initiated", &u.Initiated);
    if (e.ok()) e = xmlInt64(n, "Size", &u.Size);
    out->Uploads.push_back(std::move(u));
    if (!e.ok()) return e;
  }
  out->Prefix = xmlChildText(root, "Prefix");
  out->Delimiter = xmlChildText(root, "Delimiter");
  decodeCommonPrefixes(root, &out->CommonPrefixes);
  if (!isURLEncoded(out->EncodingType)) return {};
  for (auto& u : out->Uploads)
    if (auto e = urlDecoded(&u.Key); !e.ok()) return e;
  for (auto& p : out->CommonPrefixes)
    if (auto e = urlDecoded(&p.Prefix); !e.ok()) return e;
  // Key markers are names and are decoded, so they can be sent again as query values. The upload
  // id markers are not names and stay as they came, like the UploadID of each entry.
  for (auto* s : {&out->KeyMarker, &out->NextKeyMarker, &out->Prefix, &out->Delimiter})
    if (auto e = urlDecoded(s); !e.ok()) return e;
  return {};
}

// The encoding type is recorded but not acted on, so Key stays as the reply wrote it;
// listObjectPartsQuery doesn't ask for encoded names.
rt::Error decodeListObjectPartsResult(pugi::xml_node root, ListObjectPartsResult* out) {
  out->Bucket = xmlChildText(root, "Bucket");
  out->Key = xmlChildText(root, "Key");
  out->UploadID = xmlChildText(root, "UploadId");
  auto in = xmlChild(root, "Initiator");
  out->Initiator.ID = xmlChildText(in, "ID");
  out->Initiator.DisplayName = xmlChildText(in, "DisplayName");
  auto ow = xmlChild(root, "Owner");
  out->Owner.DisplayName = xmlChildText(ow, "DisplayName");
  out->Owner.ID = xmlChildText(ow, "ID");
  out->StorageClass = xmlChildText(root, "StorageClass");
  if (auto e = xmlInt64(root, "PartNumberMarker", &out->PartNumberMarker); !e.ok()) return e;
  if (auto e = xmlInt64(root, "NextPartNumberMarker", &out->NextPartNumberMarker); !e.ok()) return e;
  if (auto e = xmlInt64(root, "MaxParts", &out->MaxParts); !e.ok()) return e;
  if (auto e = xmlBool(root, "IsTruncated", &out->IsTruncated); !e.ok()) return e;
  for (auto n : xmlChildren(root, "Part")) {
    ObjectPart p;
    p.ETag = xmlChildText(n, "ETag");
    auto e = xmlInt(n, "PartNumber", &p.PartNumber);
    if (e.ok()) e = xmlTime(n, "LastModified", &p.LastModified);
    if (e.ok()) e = xmlInt64(n, "Size", &p.Size);
    out->ObjectParts.push_back(std::move(p));
    if (!e.ok()) return e;
  }
  out->EncodingType = xmlChildText(root, "EncodingType");
  return {};
}

// ---- buckets and objects ----

rt::Result<std::vector<BucketInfo>> Client::ListBuckets() { return ListBucketsWithContext(rt::Background()); }

// With no bucket or object name in the metadata the GET is addressed to the service itself, whose
// reply lists the buckets. A bucket with a bad date fails the whole call, and no partial list is
// returned.
rt::Result<std::vector<BucketInfo>> Client::ListBucketsWithContext(const rt::Context& ctx) {
  RequestMetadata md;
  md.contentSHA256Hex = std::string(emptySHA256Hex);
  auto r = executeMethod(ctx, "GET", std::move(md));
  ResponseReleaser rel{r.resp};
  if (!r.err.ok()) return rt::Unexpected(r.err);
  if (!r.resp) return rt::Unexpected(ErrInvalidArgument("Response is empty."));
  if (r.resp->StatusCode != 200) return rt::Unexpected(httpRespToErrorResponse(r.resp.get(), "", ""));
  if (!r.resp->Body) return rt::Unexpected(rt::ErrEOF());
  std::vector<BucketInfo> out;
  auto err = xmlDecoder(*r.resp->Body, "", [&](pugi::xml_node root) {
    for (auto b : xmlChildren(xmlChild(root, "Buckets"), "Bucket")) {
      BucketInfo bi;
      bi.Name = xmlChildText(b, "Name");
      if (auto e = xmlTime(b, "CreationDate", &bi.CreationDate); !e.ok()) return e;
      out.push_back(std::move(bi));
    }
    // Spelled out because a lambda's return statements must all give one type: the other returns
    // an rt::Error, and a bare {} could not be deduced.
    return rt::Error();
  });
  if (!err.ok()) return rt::Unexpected(err);
  return out;
}

std::pair<ListBucketResult, rt::Error> Client::listObjectsQuery(const rt::Context& ctx, const std::string& bucketName,
                                                                const std::string& objectPrefix,
                                                                const std::string& objectMarker,
                                                                const std::string& delimiter, int64_t maxkeys) {
  // Bad names are refused here, before a request is built. The streams check them as well, so for
  // those this is a second check.
  if (auto e = checkListingNames(bucketName, objectPrefix); !e.ok()) return {{}, e};
  RequestMetadata md;
  md.bucketName = bucketName;
  // Empty values are left out altogether. An empty marker thus asks for the first page, and an
  // empty delimiter for a listing without grouping.
  if (!objectPrefix.empty()) md.queryValues.Set("prefix", objectPrefix);
  if (!objectMarker.empty()) md.queryValues.Set("marker", objectMarker);
  if (!delimiter.empty()) md.queryValues.Set("delimiter", delimiter);
  md.queryValues.Set("encoding-type", "url");
  md.queryValues.Set("max-keys", std::to_string(listPageSize(maxkeys)));
  return listingRequest<ListBucketResult>(*this, ctx, std::move(md), decodeListBucketResult);
}

std::pair<ListBucketV2Result, rt::Error> Client::listObjectsV2Query(
    const rt::Context& ctx, const std::string& bucketName, const std::string& objectPrefix,
    const std::string& continuationToken, bool fetchOwner, const std::string& delimiter, int64_t maxkeys,
    const std::string& startAfter) {
  if (auto e = checkListingNames(bucketName, objectPrefix); !e.ok()) return {{}, e};
  RequestMetadata md;
  md.bucketName = bucketName;
  // This parameter selects version 2 of the listing, which moves on by continuation tokens where
  // the older one uses key markers.
  md.queryValues.Set("list-type", "2");
  if (!objectPrefix.empty()) md.queryValues.Set("prefix", objectPrefix);
  if (!continuationToken.empty()) md.queryValues.Set("continuation-token", continuationToken);
  if (!delimiter.empty()) md.queryValues.Set("delimiter", delimiter);
  if (fetchOwner) md.queryValues.Set("fetch-owner", "true");
  md.queryValues.Set("encoding-type", "url");
  md.queryValues.Set("max-keys", std::to_string(listPageSize(maxkeys)));
  if (!startAfter.empty()) md.queryValues.Set("start-after", startAfter);
  auto out = listingRequest<ListBucketV2Result>(*this, ctx, std::move(md), decodeListBucketV2Result);
  // Without a token there is no way to ask for the rest, so a truncated page of this kind is an
  // error, though the page is still returned beside it. Without this check a short listing could
  // pass for a complete one.
  if (out.second.ok() && out.first.IsTruncated && out.first.NextContinuationToken.empty()) {
    out.second = rt::Error::New("Truncated response should have continuation token set");
  }
  return out;
}

namespace {

// One page as an object stream walks it.
struct StreamPage {
  // The common shape of both listing versions: `next` holds a key marker for the one and a
  // continuation token for the other. objectStream only compares it and passes it back, and it
  // matters only while `truncated` is set.
  std::vector<ObjectInfo> objects;
  std::vector<CommonPrefix> prefixes;
  bool truncated = false;
  std::string next;  // where the following page starts
  rt::Error err;
};

using PageFetch = std::function<StreamPage(Client&, const std::string& position)>;

// Checks the names, then starts the stream's task: pages from `fetch` at the
// current position until one is not truncated.
rt::Chan<ObjectInfo> objectStream(std::shared_ptr<Client> self, const std::string& bucketName,
                                  const std::string& objectPrefix, rt::Chan<rt::Unit> doneCh, PageFetch fetch) {
  // Checked on the caller's thread, so with bad names no task is started and the caller still gets
  // a stream to read.
  if (auto e = checkListingNames(bucketName, objectPrefix); !e.ok()) return failedStream(e);
  rt::Chan<ObjectInfo> out(1);
  // The task holds its own reference to the client, so the client stays alive while pages are
  // fetched even if the caller lets go of it.
  rt::Go([self = std::move(self), out, doneCh, fetch = std::move(fetch)] {
    // Closes the channel on whichever path the task ends, so that a reader looping until the close
    // doesn't wait for ever.
    struct Closer {
      rt::Chan<ObjectInfo> ch;
      ~Closer() { ch.Close(); }
    } closer{out};
    // An empty position stands for the first page, as the queries leave out an empty marker or
    // token.
    std::string position;
    for (;;) {
      auto page = fetch(*self, position);
      // Looked at before the objects, so nothing from a page that failed halfway through decoding
      // reaches the reader, only the error.
      if (!page.err.ok()) {
        handOver(out, doneCh, errorItem(page.err));
        return;
      }
      // A false result from handOver ends the task at once without a further item. Objects go out
      // before the prefixes of their page, so names of the two kinds are not merged into one
      // sorted order.
      for (auto& o : page.objects)
        if (!handOver(out, doneCh, std::move(o))) return;
      for (auto& p : page.prefixes)
        if (!handOver(out, doneCh, prefixItem(std::move(p.Prefix)))) return;
      if (!page.truncated) return;
      // Asking again from the same place would bring the same page for ever.
      if (page.next == position) {
        handOver(out, doneCh, errorItem(noProgress(position)));
        return;
      }
      position = std::move(page.next);
    }
  });
  return out;
}

}  // namespace

rt::Chan<ObjectInfo> Client::ListObjects(const std::string& bucketName, const std::string& objectPrefix,
                                         bool recursive, rt::Chan<rt::Unit> doneCh, const rt::Context& ctx) {
  std::string delimiter = recursive ? "" : "/";
  // shared_from_this requires that the client is already owned by a shared_ptr; on any other
  // client it throws. The context is used for the page requests only, while a waiting hand-over is
  // given just doneCh.
  return objectStream(shared_from_this(), bucketName, objectPrefix, std::move(doneCh),
                      [=](Client& c, const std::string& marker) {
                        auto [page, err] =
                            c.listObjectsQuery(ctx, bucketName, objectPrefix, marker, delimiter, 1000);
                        // Without a NextMarker the next page starts after the last key.
                        std::string next = marker;
                        // The last key is the fallback and a NextMarker overrides it: a page
                        // ending in "b/9" continues after "b/9" unless the server names another
                        // place. A truncated page with neither keeps the old marker, which
                        // objectStream reports as no progress.
                        if (!page.Contents.empty()) next = page.Contents.back().Key;
                        if (!page.NextMarker.empty()) next = page.NextMarker;
                        // `next` is a copy made before this point, because Contents is moved away
                        // here.
                        return StreamPage{std::move(page.Contents), std::move(page.CommonPrefixes),
                                          page.IsTruncated, std::move(next), err};
                      });
}

rt::Chan<ObjectInfo> Client::ListObjectsV2(const std::string& bucketName, const std::string& objectPrefix,
                                           bool recursive, rt::Chan<rt::Unit> doneCh, const rt::Context& ctx) {
  std::string delimiter = recursive ? "" : "/";
  return objectStream(shared_from_this(), bucketName, objectPrefix, std::move(doneCh),
                      [=](Client& c, const std::string& token) {
                        auto [page, err] = c.listObjectsV2Query(ctx, bucketName, objectPrefix, token,
                                                                true, delimiter, 1000, "");
                        // Falling back to the old token makes a missing one look like no progress.
                        // On a truncated page listObjectsV2Query has already reported that as an
                        // error, which objectStream handles first.
                        std::string next = page.NextContinuationToken.empty() ? token : page.NextContinuationToken;
                        return StreamPage{std::move(page.Contents), std::move(page.CommonPrefixes),
                                          page.IsTruncated, std::move(next), err};
                      });
}

// ---- incomplete uploads ----

std::pair<ListMultipartUploadsResult, rt::Error> Client::listMultipartUploadsQuery(
    const rt::Context& ctx, const std::string& bucketName, const std::string& keyMarker,
    const std::string& uploadIDMarker, const std::string& prefix, const std::string& delimiter, int64_t maxUploads) {
  // Names are not checked here; listIncompleteUploads does that before its task makes the first
  // call.
  RequestMetadata md;
  md.bucketName = bucketName;
  md.queryValues.Set("uploads", "");
  if (!keyMarker.empty()) md.queryValues.Set("key-marker", keyMarker);
  if (!uploadIDMarker.empty()) md.queryValues.Set("upload-id-marker", uploadIDMarker);
  if (!prefix.empty()) md.queryValues.Set("prefix", prefix);
  if (!delimiter.empty()) md.queryValues.Set("delimiter", delimiter);
  md.queryValues.Set("encoding-type", "url");
  md.queryValues.Set("max-uploads", std::to_string(listPageSize(maxUploads)));
  return listingRequest<ListMultipartUploadsResult>(*this, ctx, std::move(md), decodeListMultipartUploadsResult);
}

std::pair<ListObjectPartsResult, rt::Error> Client::listObjectPartsQuery(const rt::Context& ctx,
                                                                         const std::string& bucketName,
                                                                         const std::string& objectName,
                                                                         const std::string& uploadID,
                                                                         int64_t partNumberMarker, int64_t maxParts) {
  RequestMetadata md;
  md.bucketName = bucketName;
  md.objectName = objectName;
  // Sent even when it is 0. The listing starts after the marker and parts are numbered from 1, so
  // 0 asks for the first page.
  md.queryValues.Set("part-number-marker", std::to_string(partNumberMarker));
  md.queryValues.Set("uploadId", uploadID);
  md.queryValues.Set("max-parts", std::to_string(listPageSize(maxParts)));
  md.contentSHA256Hex = std::string(emptySHA256Hex);
  // The steps match listingRequest, but an error reply is given the object name as well, which the
  // shared helper leaves empty.
  auto r = executeMethod(ctx, "GET", std::move(md));
  ResponseReleaser rel{r.resp};
  if (!r.err.ok()) return {{}, r.err};
  if (!r.resp) return {{}, ErrInvalidArgument("Response is empty.")};
  if (r.resp->StatusCode != 200) return {{}, httpRespToErrorResponse(r.resp.get(), bucketName, objectName)};
  ListObjectPartsResult page;
  if (!r.resp->Body) return {page, rt::ErrEOF()};
  auto err = xmlDecoder(*r.resp->Body, "", [&](pugi::xml_node root) { return decodeListObjectPartsResult(root, &page); });
  return {std::move(page), err};
}

rt::Chan<ObjectMultipartInfo> Client::ListIncompleteUploads(const std::string& bucketName,
                                                            const std::string& objectPrefix, bool recursive,
                                                            rt::Chan<rt::Unit> doneCh) {
  // Asking for sizes costs at least one more part listing for each upload in the stream.
  return listIncompleteUploads(bucketName, objectPrefix, recursive, true, std::move(doneCh));
}

rt::Chan<ObjectMultipartInfo> Client::listIncompleteUploads(const std::string& bucketName,
                                                            const std::string& objectPrefix, bool recursive,
                                                            bool aggregateSize, rt::Chan<rt::Unit> doneCh) {
  rt::Chan<ObjectMultipartInfo> out(1);
  auto failed = [](rt::Error e) {
    ObjectMultipartInfo u;
    u.Err = std::move(e);
    return u;
  };
  if (auto e = checkListingNames(bucketName, objectPrefix); !e.ok()) {
    // The channel's capacity of one lets this finish although nobody is receiving yet.
    out.Send(failed(e));
    out.Close();
    return out;
  }
  std::string delimiter = recursive ? "" : "/";
  rt::Go([self = shared_from_this(), bucketName, objectPrefix, delimiter, aggregateSize, out, doneCh, failed] {
    struct Closer {
      rt::Chan<ObjectMultipartInfo> ch;
      ~Closer() { ch.Close(); }
    } closer{out};
    std::string keyMarker, uploadIDMarker;
    for (;;) {
      // The background context means that doneCh can't cut short a request under way; it takes
      // effect at the next hand-over.
      auto [page, err] = self->listMultipartUploadsQuery(rt::Background(), bucketName, keyMarker, uploadIDMarker,
                                                          objectPrefix, delimiter, 1000);
      if (!err.ok()) {
        handOver(out, doneCh, failed(err));
        return;
      }
      // The old pair is kept for the progress check after the items, since the markers are
      // overwritten right away.
      std::string keyBefore = keyMarker, uploadBefore = uploadIDMarker;
      keyMarker = page.NextKeyMarker;
      uploadIDMarker = page.NextUploadIDMarker;
      for (auto& u : page.Uploads) {
        if (aggregateSize) {
          auto size = self->getTotalMultipartSize(bucketName, u.Key, u.UploadID);
          if (!size) {
            // A failed size lookup costs one error item in place of the upload, and the stream
            // goes on with the next. A failed page, in contrast, ends it, so a reader can't take
            // an error item here as the last one.
            if (!handOver(out, doneCh, failed(size.error()))) return;
            continue;
          }
          u.Size = *size;
        }
        if (!handOver(out, doneCh, std::move(u))) return;
      }
      for (auto& p : page.CommonPrefixes) {
        ObjectMultipartInfo item;
        item.Key = std::move(p.Prefix);
        if (!handOver(out, doneCh, std::move(item))) return;
      }
      if (!page.IsTruncated) return;
      // Empty or unchanged markers would start the listing over again.
      if ((keyMarker.empty() && uploadIDMarker.empty()) || (keyMarker == keyBefore && uploadIDMarker == uploadBefore)) {
        handOver(out, doneCh, failed(noProgress(keyMarker + "/" + uploadIDMarker)));
        return;
      }
    }
  });
  return out;
}

// Collects the pages into a map ordered by part number. A part number seen twice keeps the later
// entry, so it counts once in getTotalMultipartSize. An error on a later page discards the parts
// gathered so far.
rt::Result<std::map<int, ObjectPart>> Client::listObjectParts(const std::string& bucketName,
                                                              const std::string& objectName,
                                                              const std::string& uploadID) {
  std::map<int, ObjectPart> parts;
  int64_t marker = 0;
  for (;;) {
    auto [page, err] = listObjectPartsQuery(rt::Background(), bucketName, objectName, uploadID, marker, 1000);
    if (!err.ok()) return rt::Unexpected(err);
    for (auto& p : page.ObjectParts) {
      p.ETag = trimEtag(std::move(p.ETag));
      parts[p.PartNumber] = std::move(p);
    }
    if (!page.IsTruncated) break;
    // A marker that does not move on would list the same parts for ever.
    if (page.NextPartNumberMarker <= marker) return rt::Unexpected(noProgress(std::to_string(marker)));
    // The marker grows strictly from page to page: after parts 1 to 1000 it is 1000 and the next
    // page starts at 1001.
    marker = page.NextPartNumberMarker;
  }
  return parts;
}

rt::Result<int64_t> Client::getTotalMultipartSize(const std::string& bucketName, const std::string& objectName,
                                                  const std::string& uploadID) {
  auto parts = listObjectParts(bucketName, objectName, uploadID);
  if (!parts) return rt::Unexpected(parts.error());
  int64_t size = 0;
  // Parts of 5, 5 and 2 bytes give 12; an upload without parts gives 0, which is not an error.
  for (const auto& [n, p] : *parts) size += p.Size;
  return size;
}

rt::Result<std::vector<std::string>> Client::findUploadIDs(const std::string& bucketName,
                                                           const std::string& objectName) {
  rt::Chan<rt::Unit> done(0);
  // Closes `done` on each way out. The early return on an error leaves items unread, and without
  // the close the listing task could wait on its full channel for ever.
  struct CloseDone {
    rt::Chan<rt::Unit> ch;
    ~CloseDone() { ch.Close(); }
  } closeDone{done};
  std::vector<std::string> ids;
  // The object name serves as a prefix, so "a" also brings the uploads of "ab"; the exact
  // comparison below drops them. Sizes are not requested, which spares the part listings. With no
  // match the result is an empty vector.
  auto uploads = listIncompleteUploads(bucketName, objectName, true, false, done);
  while (auto u = uploads.Recv()) {
    if (!u->Err.ok()) return rt::Unexpected(u->Err);
    if (u->Key == objectName) ids.push_back(u->UploadID);
  }
  return ids;
}

}  // namespace tulvo::s3client
