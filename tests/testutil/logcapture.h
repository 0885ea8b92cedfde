// Every line the process logs from the first call on, for tests.
#pragma once

#include <memory>

#include "common/log/log.h"
#include "common/log/memory.h"

namespace tulvo::testutil {

inline log::MemoryWriteSyncer& CapturedLog() {
  static auto mem = [] {
    auto m = std::make_shared<log::MemoryWriteSyncer>();
    log::Init();
    log::RegisterWriteSyncer(m);
    return m;
  }();
  return *mem;
}

}  // namespace tulvo::testutil
