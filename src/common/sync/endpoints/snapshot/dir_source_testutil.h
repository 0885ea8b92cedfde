// Test peer: a read-only endpoint over a real folder, walked in lexical
// order, folders with a stable made-up uuid and files with the MD5 of their
// content. Shared by the snapshot tests and their crash helper.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/sync/model/endpoint.h"
#include "rt/error.h"

namespace tulvo::snapshot::testutil {

// Walk and LoadNode both build their nodes with Make, so an unchanged file looks the same through
// either. Nothing is cached: each call reads the disk again, and a test can change the folder
// between calls.
class DirSource final : public model::PathSyncSource {
 public:
  explicit DirSource(std::string root) : root_(std::move(root)) {}

  model::EndpointInfo GetEndpointInfo() override { return {.URI = "fs://" + root_}; }

  rt::Result<model::NodePtr> LoadNode(const rt::Context&, const std::string& path, bool) override {
    std::error_code ec;
    // Looks at a link itself, not its target, as the lstat in Make does.
    auto st = std::filesystem::symlink_status(Abs(path), ec);
    if (ec || !std::filesystem::exists(st)) return rt::Unexpected(rt::ErrNotExist());
    return Make(path);
  }

  // Recursive walks of "/" only, as a capture asks; paths without a leading
  // "/", parents before children.
  rt::Error Walk(const model::WalkNodesFunc& fn, const std::string& root, bool) override {
    // "/" becomes the empty string, for which Abs gives the root folder itself.
    std::string rel = root;
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    std::error_code ec;
    std::vector<std::string> paths;
    for (auto it = std::filesystem::recursive_directory_iterator(Abs(rel), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Relative to the endpoint's root even when a subfolder is walked, so a path has one form
      // for every starting point.
      paths.push_back(std::filesystem::relative(it->path(), root_).generic_string());
    }
    // A failed listing returns before fn has seen any node.
    if (ec) return rt::Error::New("walk " + root + ": " + ec.message());
    // Directory iteration has no fixed order. Sorting puts "a" before "a/b" because a prefix sorts
    // first, though "a.txt" falls between them, as '.' sorts before '/'.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      auto n = Make(p);
      if (!n) {
        // One unreadable entry is passed on as an error without a node, and the walk continues.
        fn("", nullptr, n.error());
        continue;
      }
      fn(p, *n, rt::Error{});
    }
    return {};
  }

  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string&) override {
    return rt::Unexpected(rt::Error::New("not.implemented"));
  }

 private:
  std::string Abs(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  rt::Result<model::NodePtr> Make(const std::string& rel) const {
    struct stat st {};
    if (::lstat(Abs(rel).c_str(), &st) != 0) return rt::Unexpected(rt::PathError("lstat", Abs(rel), errno));
    auto n = std::make_shared<::tree::Node>();
    n->set_path(rel);
    n->set_mtime(st.st_mtime);
    // Keeps the permission, set-id and sticky bits and drops the file type, which the node's type
    // expresses.
    n->set_mode(static_cast<int32_t>(st.st_mode & 07777));
    if (S_ISDIR(st.st_mode)) {
      n->set_type(::tree::COLLECTION);
      // Derived from the path, so it is the same in every run but changes when the folder is
      // moved.
      n->set_uuid("dir-" + rel);
      n->set_etag("-1");
    } else {
      std::ifstream in(Abs(rel), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      n->set_type(::tree::LEAF);
      // Taken from the bytes just read rather than from lstat, so size and etag describe the same
      // content.
      n->set_size(static_cast<int64_t>(content.size()));
      n->set_etag(model::StringContentToETag(content));
      n->set_uuid("file-" + rel);
    }
    (*n->mutable_metastore())["name"] = "\"" + std::filesystem::path(rel).filename().string() + "\"";
    return n;
  }

  std::string root_;
};

}  // namespace tulvo::snapshot::testutil
