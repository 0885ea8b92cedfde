// Where a configuration object reads its document: a source gives the
// document as a change set and can be watched for changes. Sources hold
// only their options and may be read from several tasks at once; a watcher
// belongs to the task that calls its Next.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/micro/rpc/client.h"
#include "config-srv/proto/config/clients.h"
#include "os-config/changeset.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::osconfig {

class SourceWatcher {
 public:
  virtual ~SourceWatcher() = default;
  // Blocks until the source changes and gives its new set, or an error.
  virtual rt::Result<ChangeSet> Next() = 0;
  virtual rt::Error Stop() = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual rt::Result<ChangeSet> Read() = 0;
  // The source's kind.
  virtual std::string String() const = 0;
  virtual rt::Result<std::unique_ptr<SourceWatcher>> Watch() = 0;
};

struct SourceOptions {
  // The file's path, or the identifier of the entry the service holds.
  std::string Name;
  // The RPC client of the service kinds.
  rpc::ClientPtr Client;
  // Neither is read by the kinds here.
  std::vector<std::string> Hosts;
  rt::Context Context;
};

// The entry the service kinds read when no name is given, and the name the
// configuration service is registered under.
inline constexpr const char* DefaultSourceName = "dovra.config.global";
inline constexpr const char* ConfigServiceName = "dovra.grpc.config";

// The configuration-service source ("os"): Read and Watch of the entry
// Name (DefaultSourceName when empty) through the given client (the
// framework's default one when absent). Service errors pass unchanged; an
// answer without a change set is an error of that read.
std::shared_ptr<Source> NewSource(SourceOptions opts = {});

// What the service kinds share: the set of a Read answer (an error when it
// holds none), and the watcher over a Watch stream, whose Next gives the set
// of each answer and whose Stop closes the stream.
rt::Result<ChangeSet> FromReadAnswer(const configsrv::ReadResponse& rsp);
std::unique_ptr<SourceWatcher> NewStreamWatcher(std::unique_ptr<configsrv::Config_WatchClient> stream);

}  // namespace tulvo::osconfig
