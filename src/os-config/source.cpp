/*
 * Reads and watches one entry of the configuration service over RPC and turns the answers into
 * change sets. NewSource fills in the default name and client first, because the source builds its
 * service client as soon as it is constructed. A read passes through FromReadAnswer, which refuses
 * an answer without a set; a watch opens a stream, and each Next of its watcher takes one message
 * from it.
 */
#include "os-config/source.h"

#include "common/micro/rpc/grpc/grpc.h"

namespace tulvo::osconfig {

namespace {

class streamWatcher final : public SourceWatcher {
 public:
  explicit streamWatcher(std::unique_ptr<configsrv::Config_WatchClient> s) : stream_(std::move(s)) {}
  rt::Result<ChangeSet> Next() override {
    TULVO_ASSIGN_OR_RETURN(const configsrv::WatchResponse rsp, stream_->Recv());
    return FromMessage(rsp.change_set());
  }
  rt::Error Stop() override { return stream_->Close(); }

 private:
  std::unique_ptr<configsrv::Config_WatchClient> stream_;
};

class serviceSource final : public Source {
 public:
  explicit serviceSource(SourceOptions opts)
      : opts_(std::move(opts)), client_(configsrv::NewConfigClient(ConfigServiceName, opts_.Client)) {}

  rt::Result<ChangeSet> Read() override {
    configsrv::ReadRequest req;
    req.set_id(opts_.Name);
    TULVO_ASSIGN_OR_RETURN(const configsrv::ReadResponse rsp, client_->Read(rt::Background(), req));
    return FromReadAnswer(rsp);
  }
  std::string String() const override { return "os"; }
  rt::Result<std::unique_ptr<SourceWatcher>> Watch() override {
    configsrv::WatchRequest req;
    req.set_id(opts_.Name);
    TULVO_ASSIGN_OR_RETURN(auto stream, client_->Watch(rt::Background(), req));
    return NewStreamWatcher(std::move(stream));
  }

 private:
  // Must stay declared before client_: members are initialised in this order, and client_ is built
  // from opts_.Client.
  SourceOptions opts_;
  std::shared_ptr<configsrv::ConfigClient> client_;
};

}  // namespace

rt::Result<ChangeSet> FromReadAnswer(const configsrv::ReadResponse& rsp) {
  // Both levels are checked because a getter on an unset message field gives a default instance,
  // which would pass for an empty document.
  if (!rsp.has_change() || !rsp.change().has_change_set()) {
    return rt::Unexpected(rt::Errorf("the configuration service answered no change set"));
  }
  return FromMessage(rsp.change().change_set());
}

std::unique_ptr<SourceWatcher> NewStreamWatcher(std::unique_ptr<configsrv::Config_WatchClient> stream) {
  return std::make_unique<streamWatcher>(std::move(stream));
}

std::shared_ptr<Source> NewSource(SourceOptions opts) {
  if (opts.Name.empty()) opts.Name = DefaultSourceName;
  if (!opts.Client) opts.Client = rpc::DefaultClient();
  return std::make_shared<serviceSource>(std::move(opts));
}

}  // namespace tulvo::osconfig
