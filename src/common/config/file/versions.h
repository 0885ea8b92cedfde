// The server configuration's saved versions, numbered from 1, in one store
// file ("configs-versions.db", bucket "versions", keys the ids as 8 bytes
// big-endian, values the versions' compact JSON).
//
// The file is opened and closed by every operation, so processes share it
// one at a time: an operation waits up to 2 s for another process's hold on
// it and then fails. Safe for concurrent use (operations of one process
// queue on the file's lock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::config::file {

struct Version {
  uint64_t Id = 0;
  rt::Time Date;
  std::string User;
  std::string Log;
  nlohmann::json Data;

  // {"Id","Date","User","Log","Data"} in that order, the date in RFC 3339
  // local time with up to nine fraction digits.
  std::string ToJSON() const;
  static rt::Result<Version> FromJSON(std::string_view text);
};

class VersionsStore {
 public:
  virtual ~VersionsStore() = default;
  // Newest first, from the id at or after offset (from the newest when 0),
  // at most limit entries looked at (a limit of 0 still looks at one); an
  // entry that does not decode is skipped but counted.
  virtual rt::Result<std::vector<Version>> List(uint64_t offset, uint64_t limit) = 0;
  // Sets the version's Id to the store's next number.
  virtual rt::Error Put(Version& version) = 0;
  // Fails for an id never stored.
  virtual rt::Result<Version> Retrieve(uint64_t id) = 0;
};

class BoltStore : public VersionsStore {
 public:
  explicit BoltStore(std::string fileName) : FileName(std::move(fileName)) {}
  rt::Result<std::vector<Version>> List(uint64_t offset, uint64_t limit) override;
  rt::Error Put(Version& version) override;
  rt::Result<Version> Retrieve(uint64_t id) override;

  const std::string FileName;
};

}  // namespace tulvo::config::file
