// The debug listener: the process's profiling pages under "/debug/pprof/"
// on 127.0.0.1:6060 (threads, memory, command line, read from /proc). It
// listens on the loopback address only: the pages show the command line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rt/context.h"
#include "tulvo-sync/control/service.h"

namespace tulvo::agent::control {

class Profiler : public Service {
 public:
  explicit Profiler(uint16_t port = 6060);
  ~Profiler() override;
  // Serves until Stop. A port that cannot be had is logged as an error; the
  // profiler then just waits for Stop.
  rt::Error Serve() override;
  void Stop() override;
  std::string String() const override { return "Profiler"; }

  // The port actually listened on once serving (useful with port 0), 0 before.
  uint16_t Port() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  rt::Context logCtx_;
};

}  // namespace tulvo::agent::control
