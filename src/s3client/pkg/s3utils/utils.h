// Pure functions that classify S3 endpoints, derive regions from hosts,
// percent-encode paths and queries, and check bucket and object names.
#pragma once

#include <string>
#include <string_view>

#include "rt/error.h"
#include "rt/url.h"

namespace tulvo::s3client::s3utils {

inline constexpr std::string_view kAmazonS3Host = "s3.amazonaws.com";
inline constexpr std::string_view kAmazonS3External1Host = "s3-external-1.amazonaws.com";
inline constexpr std::string_view kGoogleStorageHost = "storage.googleapis.com";
inline constexpr std::string_view kGoogleAPIsDomain = "googleapis.com";

bool IsValidDomain(std::string_view host);
// An IPv4 or IPv6 address in text form (no brackets).
bool IsValidIP(std::string_view host);

bool IsAmazonEndpoint(const rt::url::URL& u);
bool IsAmazonGovCloudEndpoint(const rt::url::URL& u);
bool IsAmazonFIPSGovCloudEndpoint(const rt::url::URL& u);
bool IsAmazonFIPSUSEastWestEndpoint(const rt::url::URL& u);
bool IsAmazonFIPSEndpoint(const rt::url::URL& u);
bool IsGoogleEndpoint(const rt::url::URL& u);
bool IsVirtualHostSupported(const rt::url::URL& u, std::string_view bucket);
// The region an Amazon S3 host names, "" when none.
std::string GetRegionFromURL(const rt::url::URL& u);

// Percent-encodes everything but ASCII letters, digits and "-._~/"; invalid
// UTF-8 bytes are written as U+FFFD.
std::string EncodePath(std::string_view path);
// Names sorted, pairs "name=value" with both EncodePath'd and "/" as "%2F".
std::string QueryEncode(const rt::url::Values& v);

// Plain errors with fixed texts.
rt::Error CheckValidBucketName(std::string_view name);
rt::Error CheckValidBucketNameStrict(std::string_view name);
rt::Error CheckValidObjectName(std::string_view name);
rt::Error CheckValidObjectNamePrefix(std::string_view name);

}  // namespace tulvo::s3client::s3utils
