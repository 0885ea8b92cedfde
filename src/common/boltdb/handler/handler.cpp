/*
 * Turns a driver and dsn into a handler over a shared connection, which the base DAO holds and
 * from which the store is derived on demand.
 */
#include "common/boltdb/handler/handler.h"

#include "common/log/log.h"

namespace tulvo::boltdb {

Handler::Handler(dao::Conn conn, std::string driver, std::string prefix)
    : base_(std::move(conn), std::move(driver), std::move(prefix)) {}

// Null is accepted, since the values are never read.
rt::Error Handler::Init(const osconfig::Values*) { return {}; }

// Nothing is cached, so a connection set through SetConn shows in the next call.
std::shared_ptr<boltdb::DB> Handler::DB() const { return dao::Store(base_.GetConn()); }

std::shared_ptr<Handler> NewDAO(const std::string& driver, const std::string& dsn, const std::string& prefix) {
  auto conn = dao::getConn(driver, dsn);
  if (!conn) {
    log::Logger(rt::Background()).Warn("Cannot open the store", log::String("driver", driver), log::String("error", conn.error().Message()));
    return nullptr;
  }
  return std::make_shared<Handler>(std::move(*conn), driver, prefix);
}

}  // namespace tulvo::boltdb
