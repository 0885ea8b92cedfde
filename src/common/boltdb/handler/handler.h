// The key-value data-access object of the server library's "boltdb"
// services: the base DAO over a store file shared through common/dao (one
// open store per path; opening waits up to 5 s for another process's lock).
// A module of its own above common/dao, which itself opens stores through
// the LMDB layer below it.
#pragma once

#include <memory>
#include <string>

#include "common/boltdb/boltdb.h"
#include "common/dao/dao.h"

namespace tulvo::boltdb {

class Handler final : public dao::DAO {
 public:
  Handler(dao::Conn conn, std::string driver, std::string prefix);

  // Ignores the values.
  rt::Error Init(const osconfig::Values* values) override;
  std::string Driver() const override { return base_.Driver(); }
  std::string Prefix() const override { return base_.Prefix(); }
  dao::Conn GetConn() const override { return base_.GetConn(); }
  void SetConn(dao::Conn conn) override { base_.SetConn(std::move(conn)); }
  // Closes the store for every DAO sharing it; their later transactions
  // fail with "database not open".
  rt::Error CloseConn() override { return base_.CloseConn(); }

  // The store, or null when the connection is none or not a store.
  std::shared_ptr<boltdb::DB> DB() const;

 private:
  dao::Handler base_;
};

// The handler on the shared connection of driver and dsn (the store file's
// path); null when the store cannot be opened (the cause is logged).
std::shared_ptr<Handler> NewDAO(const std::string& driver, const std::string& dsn, const std::string& prefix);

}  // namespace tulvo::boltdb
