// Whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tulvo::testutil {

// The file's bytes; "" when it cannot be read.
inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file's content, creating its folders first.
inline void WriteText(const std::filesystem::path& p, const std::string& text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A word for /bin/sh: s in single quotes.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Relative path -> content ("/" for a folder) of a synced folder, without the
// folder identity files and the temporary files of writes in progress. A walk
// that meets an entry vanishing under it (the agent's temporary files come and
// go) is made again, so a half-read tree never passes for the folder's content;
// paths are cut lexically, since one may be gone by the time it is named.
inline std::map<std::string, std::string> FolderTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (int attempt = 0; attempt < 50; ++attempt) {
    out.clear();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      if (name == ".dovra" || name.starts_with(".tulvo-part-")) continue;
      out[p.lexically_relative(root).string()] = it->is_directory() ? "/" : ReadText(p);
    }
    if (!ec || !fs::exists(root)) break;
  }
  return out;
}

}  // namespace tulvo::testutil
