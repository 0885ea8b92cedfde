// A log file that rotates by size and keeps a bounded set of old files.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"

namespace tulvo::log {

struct RotateOptions {
  std::string path;        // the live file; its folders are created
  int64_t maxSizeMB = 0;   // rotate before a write would pass it; 0: 100 MB
  int maxBackups = 0;      // old files kept; 0: all
  int maxAgeDays = 0;      // old files removed once older (by modification time); 0: never
  int64_t maxSizeBytes = 0;  // overrides maxSizeMB when positive (small limits)
};

// The agent's "sync.log" (50 MB, 8 files, 30 days) and the server library's
// "dovra.log" (10 MB, 100 files, 28 days) in `dir`.
RotateOptions SyncLogOptions(const std::string& dir);
RotateOptions DovraLogOptions(const std::string& dir);

// Old files sit beside the live one, named after it with the UTC time of the
// rotation: "sync.log" becomes "sync-2020-09-10T14-03-07.123.log". A line is
// never split across files; a single line larger than the limit gets a file
// of its own. Safe for use from several threads.
class RotatingFile : public WriteSyncer {
 public:
  explicit RotatingFile(RotateOptions o);
  RotatingFile(std::string path, int64_t maxSizeMB, int maxBackups, int maxAgeDays)
      : RotatingFile(RotateOptions{std::move(path), maxSizeMB, maxBackups, maxAgeDays}) {}
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  rt::Error Write(std::string_view line) override;
  rt::Error Sync() override;
  // Moves the live file aside now and starts a new one.
  rt::Error Rotate();
  // Closes the live file; the next write opens it again.
  rt::Error Close();

  const std::string& Path() const { return o_.path; }
  int64_t MaxSizeBytes() const { return maxSize_; }
  // Paths of the old files, newest first.
  std::vector<std::string> Backups() const;

 private:
  rt::Error OpenLocked(size_t nextWrite);
  rt::Error RotateLocked();
  void PruneLocked();
  std::string BackupNameLocked();

  RotateOptions o_;
  int64_t maxSize_;
  mutable std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  rt::Time lastBackup_{};
};

}  // namespace tulvo::log
