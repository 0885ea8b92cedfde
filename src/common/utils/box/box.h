// A box of files compiled into the executable: looked up by their slash
// path, listed, and answered to HTTP GET requests. The build step of
// embed.cmake (tulvo_embed_files) turns a list of files into a generated
// source that defines one Box.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo::box {

struct File {
  std::string_view Name;  // slash path below the box's root, no leading "/"
  std::string_view Data;
};

class Box {
 public:
  Box(std::string name, std::vector<File> files);

  const std::string& Name() const { return name_; }
  // The file at a slash path ("index.html", "/assets/app.js"). Paths are
  // cleaned first; one that climbs above the root ("../x") names nothing.
  const File* Find(std::string_view path) const;
  bool Has(std::string_view path) const { return Find(path) != nullptr; }
  // Every file's name, sorted.
  std::vector<std::string> List() const;
  size_t Size() const { return files_.size(); }

 private:
  std::string name_;
  std::vector<File> files_;  // sorted by name
};

// The media type for a file name's extension; "application/octet-stream"
// when unknown. Text types carry "; charset=utf-8".
std::string ContentType(std::string_view name);

// The answer to an HTTP request for a file of the box.
struct Reply {
  unsigned Status = 200;
  std::string ContentType;
  std::string_view Body;  // empty for HEAD
  size_t Length = 0;      // the file's size, also for HEAD
};

// Answers GET and HEAD requests whose target (path, optional query) names a
// file of the box; a path ending in "/" names the "index.html" of that
// folder. Anything else (other methods, unknown files) gives no reply, so
// that the caller's routes can take the request.
std::optional<Reply> Serve(const Box& box, std::string_view method, std::string_view target);

}  // namespace tulvo::box
