// A log recorder for tests on gRPC at 127.0.0.1 (grpcserver.h): it keeps the
// entries PutLog streams receive, lists them back one per response, deletes
// them all, and answers an aggregation with one range per stored entry.
#pragma once

#include <mutex>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/proto/log/services.h"
#include "tests/fakes/grpcserver/grpcserver.h"

namespace tulvo::fakes {

// Keeps log entries in memory behind gRPC handlers, so that what one call writes another can read
// back. Entries reach stored_ from PutLog streams or straight from Add; ListLogs and
// AggregatedLogs send from a copy of it, and DeleteLogs empties it. Handlers also note their calls
// in log_, apart from the entries.
class LogServer final : public ::log_::LogRecorder::Service {
 public:
  // Stops the server first: log_, mu_ and stored_ are declared after server_, so they are
  // destroyed before it.
  ~LogServer() override { Shutdown(); }

  bool Start(int port = 0) { return server_.Start({this}, port); }
  void Shutdown() { server_.Shutdown(); }
  const GrpcTestServer& Server() const { return server_; }
  CallLog& Log() { return log_; }

  void Add(const ::log_::LogMessage& m) {
    std::lock_guard lk(mu_);
    stored_.push_back(m);
  }

  grpc::Status PutLog(grpc::ServerContext* ctx, grpc::ServerReader<::log_::Log>* r, ::log_::RecorderPutResponse*) override {
    size_t i = log_.Record("/log.LogRecorder/PutLog", ctx, nullptr);
    ::log_::Log l;
    while (r->Read(&l)) {
      ::log_::LogMessage m;
      // Only the "msg" field is stored; an entry without one is kept with an empty message.
      m.set_msg(l.message().count("msg") ? l.message().at("msg") : "");
      Add(m);
      log_.Add(i, l);
    }
    log_.End(i);
    return grpc::Status::OK;
  }
  grpc::Status ListLogs(grpc::ServerContext* ctx, const ::log_::ListLogRequest* in,
                        grpc::ServerWriter<::log_::ListLogResponse>* w) override {
    log_.Record("/log.LogRecorder/ListLogs", ctx, in);
    // Sending from a copy leaves mu_ free during Write, so a slow reader does not hold up Add.
    for (const auto& m : snapshot()) {
      ::log_::ListLogResponse rsp;
      *rsp.mutable_logmessage() = m;
      if (!w->Write(rsp)) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }
  grpc::Status DeleteLogs(grpc::ServerContext* ctx, const ::log_::ListLogRequest* in, ::log_::DeleteLogsResponse* out) override {
    log_.Record("/log.LogRecorder/DeleteLogs", ctx, in);
    std::lock_guard lk(mu_);
    // Counted under the same lock as the clear: with three entries stored this answers 3, and a
    // repeat answers 0.
    out->set_deleted(static_cast<int64_t>(stored_.size()));
    stored_.clear();
    return grpc::Status::OK;
  }
  grpc::Status AggregatedLogs(grpc::ServerContext* ctx, const ::log_::TimeRangeRequest* in,
                              grpc::ServerWriter<::log_::TimeRangeResponse>* w) override {
    log_.Record("/log.LogRecorder/AggregatedLogs", ctx, in);
    for (const auto& m : snapshot()) {
      ::log_::TimeRangeResponse rsp;
      rsp.mutable_timerangeresult()->set_name(m.msg());
      // Equal messages are not merged: two "a" entries give two ranges of count 1.
      rsp.mutable_timerangeresult()->set_count(1);
      rsp.mutable_timerangecursor()->set_reftime(in->reftime());
      if (!w->Write(rsp)) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }

 private:
  std::vector<::log_::LogMessage> snapshot() {
    std::lock_guard lk(mu_);
    return stored_;
  }

  GrpcTestServer server_;
  CallLog log_;
  std::mutex mu_;
  std::vector<::log_::LogMessage> stored_;
};

}  // namespace tulvo::fakes
