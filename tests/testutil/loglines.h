// What a logger writing JSON lines into memory makes of some fields, for
// tests of log forms.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log/encoder.h"
#include "common/log/log.h"
#include "common/log/memory.h"

namespace tulvo::testutil {

// The members the fields add to one logged line, in the line's order.
inline nlohmann::ordered_json LoggedFields(std::vector<log::Field> fields) {
  auto mem = std::make_shared<log::MemoryWriteSyncer>();
  log::ZapLogger logger(log::NewCore(log::CoreOptions{log::Encoding::JSON, log::Level::Info, false, {mem}}));
  logger.Log(log::Level::Info, "m", std::move(fields));
  const std::vector<std::string> lines = mem->Lines();
  EXPECT_EQ(lines.size(), 1u);
  if (lines.empty()) return nlohmann::ordered_json::object();
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(lines[0]);
  for (const char* k : {"level", "ts", "logger", "msg"}) j.erase(k);
  return j;
}

}  // namespace tulvo::testutil
