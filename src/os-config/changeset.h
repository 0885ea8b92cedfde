// One snapshot of the configuration document as a source delivered it, and
// the merge of several snapshots into one.
#pragma once

#include <string>
#include <vector>

#include "rt/error.h"
#include "rt/time.h"

namespace dovra::config::source {
class ChangeSet;
}

namespace tulvo::osconfig {

struct ChangeSet {
  rt::Time timestamp{};
  std::string data;      // the JSON text
  std::string checksum;  // a fingerprint of data; its form depends on the maker
  std::string source;    // "file", "json", "os" or what a remote peer sent
};

// Merges the sets in the order given: at the top level a later null is
// skipped, a later object is taken only for a key not yet present, and any
// other later value replaces the earlier one. Empty data counts as "{}" and
// is stored back as such into its set. The result has source "json", the
// merged object in sorted compact form and a structural hash as checksum.
// Integers pass exactly, so values beyond 2^53 keep every digit. Fails on the
// first set whose data is not a JSON object (null counts as empty).
rt::Result<ChangeSet> MergeChangeSets(const std::vector<ChangeSet*>& sets);

// The set a peer sent: its seconds as the timestamp, the rest unchanged.
ChangeSet FromMessage(const ::dovra::config::source::ChangeSet& m);

}  // namespace tulvo::osconfig
