// A data-source service for tests on gRPC at 127.0.0.1 (grpcserver.h): it
// answers GetDataSourceConfig with the data source it was given, or with no
// data source before one is set.
#pragma once

#include <mutex>
#include <optional>

#include <grpcpp/grpcpp.h>

#include "common/proto/object/types.h"
#include "tests/fakes/grpcserver/grpcserver.h"

namespace tulvo::fakes {

class DataSourceServer final : public ::object::DataSourceEndpoint::Service {
 public:
  ~DataSourceServer() override { Shutdown(); }

  bool Start(int port = 0) { return server_.Start({this}, port); }
  void Shutdown() { server_.Shutdown(); }
  const GrpcTestServer& Server() const { return server_; }
  CallLog& Log() { return log_; }

  void Set(const ::object::DataSource& d) {
    std::lock_guard lk(mu_);
    ds_ = d;
  }

  grpc::Status GetDataSourceConfig(grpc::ServerContext* ctx, const ::object::GetDataSourceConfigRequest* in,
                                   ::object::GetDataSourceConfigResponse* out) override {
    log_.Record("/object.DataSourceEndpoint/GetDataSourceConfig", ctx, in);
    std::lock_guard lk(mu_);
    if (ds_) *out->mutable_datasource() = *ds_;
    return grpc::Status::OK;
  }

 private:
  GrpcTestServer server_;
  CallLog log_;
  std::mutex mu_;
  std::optional<::object::DataSource> ds_;
};

}  // namespace tulvo::fakes
