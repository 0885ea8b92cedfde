// How generated files announce themselves to the registry. The build
// (cmake/proto_postprocess.cmake) appends one FileRegistration to every
// generated .pb.cc, so a schema file is known as soon as it is linked; the
// registry (registry.h) reads the list when it is first used. Header-only:
// the generated libraries sit below the runtime.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

namespace tulvo::runtime::internal {

struct RegisteredFiles {
  std::mutex mu;
  std::vector<std::string_view> paths;  // .proto paths, in static-initialisation order
};

inline RegisteredFiles& Files() {
  static RegisteredFiles files;
  return files;
}

struct FileRegistration {
  explicit FileRegistration(std::string_view path) {
    RegisteredFiles& f = Files();
    std::lock_guard lk(f.mu);
    f.paths.push_back(path);
  }
};

}  // namespace tulvo::runtime::internal
