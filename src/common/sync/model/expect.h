// What a write expects to find at its target path when its content lands,
// handed to the target's writer through the write's context:
//
//   auto ctx = model::WithExpectedTarget(parent, {.absent = true});
//   auto w = target->GetWriterOn(ctx, "a.txt", size);  // Close fails with
//                                                       // TargetChangedError
//                                                       // if a.txt appeared
//
// A target that can check it puts the content in place only while the path
// holds nothing (when absent is allowed) or one of the listed contents, and
// otherwise leaves what it found, drops the written content and fails the
// write with TargetChangedError. Targets that cannot check ignore it; without
// an expectation a write replaces whatever is there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::model {

struct ExpectedTarget {
  struct Content {
    int64_t size = 0;
    std::string etag;
  };
  bool absent = false;            // the path may hold nothing
  std::vector<Content> contents;  // files that may be replaced
  // A folder's delete: what changed below it after this time stays (with
  // its folders) and the delete fails with TargetChangedError. Unset: none.
  rt::Time keepChangedAfter{};

  bool AllowsSize(int64_t size) const;
  bool Allows(int64_t size, std::string_view etag) const;
};

rt::Context WithExpectedTarget(const rt::Context& parent, ExpectedTarget expected);
// The expectation of the write, or null.
const ExpectedTarget* ExpectedTargetOf(const rt::Context& ctx);

// The target's node at path is no longer what the write expected.
rt::Error TargetChangedError(std::string_view path);
bool IsTargetChanged(const rt::Error& err);

// The content landed, but the target's node at path was changed right after
// (before the write was recorded): the write counts as done, and the change
// found since is left for a sync loop to carry over.
rt::Error ChangedAfterWriteError(std::string_view path);
bool IsChangedAfterWrite(const rt::Error& err);

// The source sent other than what was listed for the write (it changed since
// it was read): no retry of the same write can succeed, a later loop reads
// the source again. The text is the message as given.
rt::Error SourceChangedError(std::string message);
bool IsSourceChanged(const rt::Error& err);

}  // namespace tulvo::model
