/*
 * Turns data sources and object service settings into endpoint addresses, S3 cores and log fields.
 * Both record types share the same host helpers, but an address has its port in every case, while
 * a log entry leaves out what is not set. The log encoders name each field they write, so a new
 * field stays out of the log until it is added here.
 */
#include "common/proto/object/records.h"

#include "common/proto/runtime/message.h"

namespace tulvo::object {

namespace {

std::string hostPort(const std::string& host, int32_t port) { return host + ":" + std::to_string(port); }

void addHost(log::ObjectEncoder& enc, const std::string& host, int32_t port) {
  if (host.empty()) return;
  enc.AddString("Host", port != 0 ? hostPort(host, port) : host);
}

}  // namespace

std::string BuildUrl(const DataSource& d) { return hostPort(d.objectshost(), d.objectsport()); }
std::string BuildUrl(const ObjectServiceConfig& c) { return hostPort(c.runninghost(), c.runningport()); }

rt::Result<std::shared_ptr<s3client::Core>> CreateClient(const DataSource& d) {
  // An empty host is not checked here; it becomes ":9000", which NewCore refuses.
  return s3client::NewCore(BuildUrl(d), d.apikey(), d.apisecret(), d.objectssecure());
}

void MarshalLogObject(const DataSource* d, log::ObjectEncoder& enc) {
  if (!d) return;
  if (!d->name().empty()) enc.AddString("Name", d->name());
  addHost(enc, d->objectshost(), d->objectsport());
  if (!d->objectsbucket().empty()) enc.AddString("Bucket", d->objectsbucket());
  // Written even at its zero value, so a local source shows "LOCAL"; a number without a name
  // appears as its digits.
  enc.AddString("StorageType", runtime::String(d->storagetype()));
  if (!d->peeraddress().empty()) enc.AddString("PeerAddress", d->peeraddress());
  if (d->encryptionmode() != ::object::CLEAR) enc.AddString("EncryptionMode", runtime::String(d->encryptionmode()));
}

void MarshalLogObject(const ObjectServiceConfig* c, log::ObjectEncoder& enc) {
  if (!c) return;
  if (!c->name().empty()) enc.AddString("Name", c->name());
  addHost(enc, c->runninghost(), c->runningport());
  if (c->runningsecure()) enc.AddBool("Secure", true);
  enc.AddString("StorageType", runtime::String(c->storagetype()));
  if (!c->peeraddress().empty()) enc.AddString("PeerAddress", c->peeraddress());
}

}  // namespace tulvo::object
