// The file source ("file"): the configuration document is one file, read
// whole on each Read, its set stamped with the file's modification time and
// the MD5 of its bytes. A watch follows the file by name in its folder, so
// an editor that replaces the file by a rename is seen as well as one that
// writes it in place; every change event of the file leads to a new read.
#pragma once

#include <memory>

#include "os-config/source.h"

namespace tulvo::osconfig::file {

inline constexpr const char* DefaultFileName = "config.values";

// Name is the file's path (DefaultFileName, in the working folder, when
// empty).
std::shared_ptr<Source> NewSource(SourceOptions opts = {});

}  // namespace tulvo::osconfig::file
