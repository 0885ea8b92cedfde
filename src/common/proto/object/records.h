// Hand-written operations on data sources and object service settings.
// Their log encoders are the only way these records reach a log line: the
// text form prints every field, the keys included.
#pragma once

#include <memory>
#include <string>

#include "common/log/field.h"
#include "common/proto/object/types.h"
#include "rt/error.h"
#include "s3client/core.h"

namespace tulvo::object {

// "host:port", the port always in decimal (":9000", "10.0.0.5:0").
std::string BuildUrl(const DataSource& d);
std::string BuildUrl(const ObjectServiceConfig& c);

// The S3 core for the data source's endpoint (BuildUrl), ApiKey, ApiSecret
// and ObjectsSecure (HTTPS); NewCore's error unchanged.
rt::Result<std::shared_ptr<s3client::Core>> CreateClient(const DataSource& d);

// Name, Host, Bucket, StorageType, PeerAddress and a mode other than CLEAR;
// never ApiKey, ApiSecret nor EncryptionKey. Nothing for null.
void MarshalLogObject(const DataSource* d, log::ObjectEncoder& enc);
// Name, Host, Secure (when true), StorageType, PeerAddress; never the keys.
void MarshalLogObject(const ObjectServiceConfig* c, log::ObjectEncoder& enc);

}  // namespace tulvo::object
