/*
 * Replaces secrets with a fixed mask in settings answers and logged frames, and puts the stored
 * secret back when a client returns a URI with the mask still in it. MaskURI and UnmaskURI both
 * rely on URIPasswordSpan for the start and end offsets of the secret.
 */
#include "tulvo-sync/control/redaction.h"

#include <string_view>

namespace tulvo::agent::control {

using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kMask = "xxxxx";

using config::URIPasswordSpan;

// Hides token values and URI secrets in a JSON text that goes to the log.
ojson Redacted(ojson j) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      // The key alone marks a token, at whatever depth its object sits.
      if ((k == "id_token" || k == "access_token" || k == "refresh_token") && v.is_string() && !v.get<std::string>().empty()) {
        v = std::string(kMask);
      } else if (v.is_string()) {
        v = MaskURI(v.get<std::string>());
      } else {
        v = Redacted(v);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) v = Redacted(v);
  }
  return j;
}

}  // namespace

std::string MaskURI(const std::string& uri) {
  auto span = URIPasswordSpan(uri);
  if (!span) return uri;
  return uri.substr(0, span->first) + std::string(kMask) + uri.substr(span->second);
}

std::string UnmaskURI(const std::string& edited, const std::string& stored) {
  auto e = URIPasswordSpan(edited);
  if (!e || edited.substr(e->first, e->second - e->first) != kMask) return edited;
  auto s = URIPasswordSpan(stored);
  // Each text is cut by its own span, since mask and secret may differ in length. If the host was
  // edited, the URI comes back with the mask still in it.
  if (!s) return edited;
  // Same text around the secret: same key, host, bucket and path.
  if (edited.substr(0, e->first) != stored.substr(0, s->first) || edited.substr(e->second) != stored.substr(s->second)) {
    return edited;
  }
  return stored;
}

config::Task MaskTask(config::Task t) {
  t.LeftURI = MaskURI(t.LeftURI);
  t.RightURI = MaskURI(t.RightURI);
  return t;
}

ojson SettingsJSON(const config::GlobalData& g) {
  // Masking works on a copy, so the caller's configuration keeps its secrets.
  config::GlobalData copy = g;
  for (auto& t : copy.Tasks) t = MaskTask(t);
  for (auto& a : copy.Authorities) a = config::BeforeSave(a);
  return config::ToJson(copy);
}

std::string FrameForLog(const std::string& frame) {
  auto j = ojson::parse(frame, nullptr, false);
  if (j.is_discarded()) return frame;
  return Redacted(std::move(j)).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace tulvo::agent::control
