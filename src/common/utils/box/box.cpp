/*
 * Finds files in a name-sorted list and turns GET and HEAD requests into replies. Serve cuts off
 * the query, decodes the path, adds the index file for folders and asks Box::Find, which cleans
 * the name and searches for it. Decoding comes before cleaning, so an encoded dot or slash is
 * resolved like a plain one. Names and contents are views, as is the body of a reply, so the bytes
 * behind them must outlive the box and its replies.
 */
#include "common/utils/box/box.h"

#include <algorithm>
#include <utility>

namespace tulvo::box {

namespace {

// Cleans a slash path into the form the box stores: no leading "/", no "."
// or empty elements, ".." resolved. Climbing above the root fails.
std::optional<std::string> CleanName(std::string_view path) {
  // Works as a stack of elements: "/assets/./x/../app.js" pushes assets and x, drops x at "..",
  // and gives "assets/app.js".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      // Fails as soon as the path leaves the root, even if it would come back: "a/../../a" gives
      // nothing.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a URL path; a malformed escape fails.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be there: "%2F" has size 3 and passes at i = 0, "%2" does not.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = FromHex(s[i + 1]), lo = FromHex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the slash.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

Box::Box(std::string name, std::vector<File> files) : name_(std::move(name)), files_(std::move(files)) {
  // Find does a binary search and List promises sorted names, so both depend on this order.
  std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.Name < b.Name; });
}

const File* Box::Find(std::string_view path) const {
  auto name = CleanName(path);
  // An empty name is the root itself, as from "/" or "a/..", and not a file.
  if (!name || name->empty()) return nullptr;
  auto it = std::lower_bound(files_.begin(), files_.end(), *name, [](const File& f, const std::string& n) { return f.Name < n; });
  if (it == files_.end() || it->Name != *name) return nullptr;
  // Points into files_, so it must not be used after the box is gone.
  return &*it;
}

std::vector<std::string> Box::List() const {
  std::vector<std::string> names;
  names.reserve(files_.size());
  for (const auto& f : files_) names.emplace_back(f.Name);
  return names;
}

std::string ContentType(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  };
  // Only the last element counts, so the dot in "v1.2/readme" is not taken for an extension.
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base.substr(dot));
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::optional<Reply> Serve(const Box& box, std::string_view method, std::string_view target) {
  if (method != "GET" && method != "HEAD") return std::nullopt;
  // Without a query or fragment the search gives npos, and substr then keeps the whole target.
  std::string_view rawPath = target.substr(0, target.find_first_of("?#"));
  auto path = Unescape(rawPath);
  if (!path) return std::nullopt;
  std::string name = *path;
  // "/docs/" becomes "/docs/index.html", while "/docs" is looked up as a file of that name.
  if (name.empty() || name.back() == '/') name += "index.html";
  const File* f = box.Find(name);
  if (!f) return std::nullopt;
  Reply r;
  r.ContentType = ContentType(f->Name);
  r.Length = f->Data.size();
  if (method == "GET") r.Body = f->Data;
  return r;
}

}  // namespace tulvo::box
