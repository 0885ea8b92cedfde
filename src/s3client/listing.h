// Listing records: buckets, object pages (versions 1 and 2), incomplete
// multipart uploads and their parts. Pages are decoded from the service's
// XML by element name; the streams that walk them are methods of Client.
//
// Every listing asks the service for URL-encoded names ("encoding-type=url")
// so that keys holding characters XML cannot carry survive the trip; a page
// that says it is URL-encoded is decoded before it is returned, so keys,
// prefixes and markers are always the real names (EncodingType still tells
// what the service used).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "rt/error.h"
#include "rt/time.h"
#include "s3client/object.h"
#include "s3client/put.h"

namespace tulvo::s3client {

struct BucketInfo {
  std::string Name;
  rt::Time CreationDate{};
  // {"name":..., "creationDate": RFC 3339}
  std::string JSON() const;
};

struct Owner {
  std::string DisplayName;
  std::string ID;
};

struct Initiator {
  std::string ID;
  std::string DisplayName;
};

struct CommonPrefix {
  std::string Prefix;
};

// One version-1 page.
struct ListBucketResult {
  std::vector<CommonPrefix> CommonPrefixes;
  std::vector<ObjectInfo> Contents;
  std::string Delimiter;
  std::string EncodingType;
  bool IsTruncated = false;
  std::string Marker;
  int64_t MaxKeys = 0;
  std::string Name;
  std::string NextMarker;
  std::string Prefix;
};

// One version-2 page.
struct ListBucketV2Result {
  std::vector<CommonPrefix> CommonPrefixes;
  std::vector<ObjectInfo> Contents;
  std::string Delimiter;
  std::string EncodingType;
  bool IsTruncated = false;
  int64_t MaxKeys = 0;
  std::string Name;
  std::string NextContinuationToken;
  std::string ContinuationToken;
  std::string Prefix;
  std::string FetchOwner;
  std::string StartAfter;
};

// One incomplete upload, also the item of the upload stream: a prefix item
// has only Key, an error item only Err.
struct ObjectMultipartInfo {
  rt::Time Initiated{};
  s3client::Initiator Initiator;
  s3client::Owner Owner;
  std::string StorageClass;
  std::string Key;
  int64_t Size = 0;
  std::string UploadID;
  rt::Error Err;
};

struct ListMultipartUploadsResult {
  std::string Bucket;
  std::string KeyMarker;
  std::string UploadIDMarker;
  std::string NextKeyMarker;
  std::string NextUploadIDMarker;
  std::string EncodingType;
  int64_t MaxUploads = 0;
  bool IsTruncated = false;
  std::vector<ObjectMultipartInfo> Uploads;
  std::string Prefix;
  std::string Delimiter;
  std::vector<CommonPrefix> CommonPrefixes;
};

// ETags of the parts as the service wrote them (quotes kept).
struct ListObjectPartsResult {
  std::string Bucket;
  std::string Key;
  std::string UploadID;
  s3client::Initiator Initiator;
  s3client::Owner Owner;
  std::string StorageClass;
  int64_t PartNumberMarker = 0;
  int64_t NextPartNumberMarker = 0;
  int64_t MaxParts = 0;
  bool IsTruncated = false;
  std::vector<ObjectPart> ObjectParts;
  std::string EncodingType;
};

// Page decoders; a value that does not parse fails the page, and what was
// decoded before it stays in `out`.
rt::Error decodeListBucketResult(pugi::xml_node root, ListBucketResult* out);
rt::Error decodeListBucketV2Result(pugi::xml_node root, ListBucketV2Result* out);
rt::Error decodeListMultipartUploadsResult(pugi::xml_node root, ListMultipartUploadsResult* out);
rt::Error decodeListObjectPartsResult(pugi::xml_node root, ListObjectPartsResult* out);

// 0 and anything above 1000 become 1000; other values, negative ones too,
// are sent as they are.
int64_t listPageSize(int64_t requested);

}  // namespace tulvo::s3client
