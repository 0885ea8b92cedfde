/*
 * Converts endpoint descriptions and root statistics to and from JSON, and holds the small rules
 * the engine applies to paths, errors and etags. The readers are lenient: a missing or wrongly
 * typed member leaves its default and reports nothing. Two separate ignore tests exist: Ignores
 * compares an endpoint's own names exactly, while IsIgnoredFile runs globs through GlobMatch.
 * Configuration errors are marked by a payload type, which HasConfigError looks for.
 */
#include "common/sync/model/endpoint.h"

#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "rt/path.h"
#include "rt/text.h"

namespace tulvo::model {

void to_json(nlohmann::ordered_json& j, const EndpointInfo& i) {
  // An ordered_json object keeps insertion order, so the order of these assignments is the order
  // of the output.
  j = nlohmann::ordered_json::object();
  j["URI"] = i.URI;
  j["RequiresNormalization"] = i.RequiresNormalization;
  j["RequiresFoldersRescan"] = i.RequiresFoldersRescan;
  j["IsAsynchronous"] = i.IsAsynchronous;
  j["EchoTime"] = i.EchoTime.count();
  // An empty list is written as null; from_json accepts only an array here, so null reads back as
  // an empty list.
  j["Ignores"] = i.Ignores.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(i.Ignores);
}

void from_json(const nlohmann::ordered_json& j, EndpointInfo& i) {
  // Resetting first keeps values from an earlier use of i from surviving when the JSON lacks them.
  i = EndpointInfo{};
  if (!j.is_object()) return;
  // The type is tested before get, which throws on a mismatch.
  if (auto it = j.find("URI"); it != j.end() && it->is_string()) i.URI = it->get<std::string>();
  if (auto it = j.find("RequiresNormalization"); it != j.end() && it->is_boolean()) i.RequiresNormalization = it->get<bool>();
  if (auto it = j.find("RequiresFoldersRescan"); it != j.end() && it->is_boolean()) i.RequiresFoldersRescan = it->get<bool>();
  if (auto it = j.find("IsAsynchronous"); it != j.end() && it->is_boolean()) i.IsAsynchronous = it->get<bool>();
  if (auto it = j.find("EchoTime"); it != j.end() && it->is_number_integer()) i.EchoTime = rt::Duration(it->get<int64_t>());
  if (auto it = j.find("Ignores"); it != j.end() && it->is_array()) {
    for (auto& v : *it)
      if (v.is_string()) i.Ignores.push_back(v.get<std::string>());
  }
}

void to_json(nlohmann::ordered_json& j, const EndpointRootStat& s) {
  j = nlohmann::ordered_json::object();
  j["HasChildrenInfo"] = s.HasChildrenInfo;
  j["HasSizeInfo"] = s.HasSizeInfo;
  j["Size"] = s.Size;
  j["Folders"] = s.Folders;
  j["Files"] = s.Files;
}

void from_json(const nlohmann::ordered_json& j, EndpointRootStat& s) {
  s = EndpointRootStat{};
  if (!j.is_object()) return;
  auto b = [&](const char* k, bool& out) {
    if (auto it = j.find(k); it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  auto n = [&](const char* k, int64_t& out) {
    if (auto it = j.find(k); it != j.end() && it->is_number()) out = it->get<int64_t>();
  };
  b("HasChildrenInfo", s.HasChildrenInfo);
  b("HasSizeInfo", s.HasSizeInfo);
  n("Size", s.Size);
  n("Folders", s.Folders);
  n("Files", s.Files);
}

rt::Error NewConfigError(const rt::Error& err) {
  // A success stays a success, so callers can wrap a result without testing it first.
  if (err.ok()) return {};
  return rt::Error::WithPayload(err.Message(), ConfigError{err}, err);
}

bool HasConfigError(const rt::Error& err) { return err.As<ConfigError>() != nullptr; }

bool Ignores(Endpoint& endpoint, const std::string& name) {
  std::string base = rt::path::Base(name);
  for (const auto& ig : endpoint.GetEndpointInfo().Ignores) {
    // This is plain equality on the last element: for "a/b/.x" only an entry ".x" matches, and an
    // entry such as "*.x" is not expanded.
    if (ig == base) return true;
  }
  return false;
}

const std::vector<std::string>& DefaultIgnores() {
  static const std::vector<std::string> d = {
      "**/$buckets.json", "**/$multiparts-session.json", "**/.DS_Store", "**/.s3store.sys", "**/.s3store.sys/**",
  };
  return d;
}

bool IsIgnoredFile(const std::string& path, const std::vector<std::string>& ignores) {
  size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  std::string p = "/" + path.substr(i);
  for (const auto& g : DefaultIgnores())
    if (GlobMatch(g, p)) return true;
  for (const auto& g : ignores)
    if (GlobMatch(g, p)) return true;
  return false;
}

bool NodeRequiresChecksum(const ::tree::Node& node) {
  if (node.type() != ::tree::LEAF) return false;
  const std::string& e = node.etag();
  // A plain MD5 in hex never contains "-", so an etag with one, such as "abc-2", is not the hash
  // of the content and has to be computed, as does an empty one.
  return e.empty() || e == "00000000000000000000000000000000-1" || e.find('-') != std::string::npos;
}

bool IsFolderHiddenFile(const std::string& name) { return rt::path::Base(name) == ".dovra"; }

log::Field ZapEndpoint(std::string key, Endpoint& endpoint) { return log::String(std::move(key), endpoint.GetEndpointInfo().URI); }

std::string StringContentToETag(std::string_view content) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), md, &len, EVP_md5(), nullptr);
  return rt::LowerHex({reinterpret_cast<const char*>(md), len});
}

}  // namespace tulvo::model
