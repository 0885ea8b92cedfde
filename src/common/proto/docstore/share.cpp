/*
 * Converts a shared link to and from JSON text. Writing builds one ordered object and passes it to
 * the plain JSON encoder; reading parses the text and copies the known keys over a default link.
 * The two key lists are kept by hand and must agree, or a field is lost on a round trip.
 */
#include "common/proto/docstore/share.h"

#include <nlohmann/json.hpp>

#include "common/proto/plainjson/gojson.h"

namespace tulvo::docstore {

namespace {

using ojson = nlohmann::ordered_json;

// Leaves out untouched when the key is absent or null, so the struct's default stands. A value
// that cannot convert throws, for example "soon" for a number, and the caller's catch turns that
// into an error.
template <class T>
void read(const ojson& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

}  // namespace

rt::Result<std::string> MarshalShareDocument(const ShareDocument& d) {
  // Starts as null so that an empty map is written as null and not as {}.
  ojson users = nullptr;
  if (!d.TargetUsers.empty()) {
    users = ojson::object();
    // The ordered object keeps insertion order, so users come out in the map's sorted order.
    for (const auto& [k, u] : d.TargetUsers) users[k] = ojson{{"display", u.Display}, {"download_count", u.DownloadCount}};
  }
  // The order of this list is the order of the keys in the output.
  const ojson j = {{"SHARE_TYPE", d.ShareType},
                   {"EXPIRE_TIME", d.ExpireTime},
                   {"SHORT_FORM_URL", d.ShortFormUrl},
                   {"REPOSITORY", d.RepositoryId},
                   {"PARENT_REPOSITORY_ID", d.ParentRepositoryId},
                   {"DOWNLOAD_DISABLED", d.DownloadDisabled},
                   {"DOVRA_APPLICATION_BASE", d.ApplicationBase},
                   {"DOVRA_TEMPLATE_NAME", d.TemplateName},
                   {"DOWNLOAD_LIMIT", d.DownloadLimit},
                   {"DOWNLOAD_COUNT", d.DownloadCount},
                   {"PRELOG_USER", d.PreLogUser},
                   {"PRESET_LOGIN", d.PresetLogin},
                   {"TARGET", d.Target},
                   {"TARGET_USERS", users},
                   {"RESTRICT_TO_TARGET_USERS", d.RestrictToTargetUsers},
                   {"OWNER_ID", d.OwnerId},
                   {"USER_UUID", d.PreUserUuid}};
  return plainjson::GoMarshal(j);
}

rt::Result<ShareDocument> UnmarshalShareDocument(std::string_view json) {
  ShareDocument d;
  // Covers the field reads as well as the parse, so one bad field fails the whole document and no
  // half-filled link is returned.
  try {
    const ojson j = ojson::parse(json);
    // An array or a bare number parses without an exception, so it has to be refused here.
    if (!j.is_object()) return rt::Unexpected(rt::Error::New("share document: not a JSON object"));
    read(j, "SHARE_TYPE", d.ShareType);
    read(j, "EXPIRE_TIME", d.ExpireTime);
    read(j, "SHORT_FORM_URL", d.ShortFormUrl);
    read(j, "REPOSITORY", d.RepositoryId);
    read(j, "PARENT_REPOSITORY_ID", d.ParentRepositoryId);
    read(j, "DOWNLOAD_DISABLED", d.DownloadDisabled);
    read(j, "DOVRA_APPLICATION_BASE", d.ApplicationBase);
    read(j, "DOVRA_TEMPLATE_NAME", d.TemplateName);
    read(j, "DOWNLOAD_LIMIT", d.DownloadLimit);
    read(j, "DOWNLOAD_COUNT", d.DownloadCount);
    read(j, "PRELOG_USER", d.PreLogUser);
    read(j, "PRESET_LOGIN", d.PresetLogin);
    read(j, "TARGET", d.Target);
    // Absent and null both leave the map empty, which is written back as null.
    if (auto it = j.find("TARGET_USERS"); it != j.end() && !it->is_null()) {
      for (const auto& [k, v] : it->items()) {
        TargetUserEntry u;
        read(v, "display", u.Display);
        read(v, "download_count", u.DownloadCount);
        d.TargetUsers[k] = u;
      }
    }
    read(j, "RESTRICT_TO_TARGET_USERS", d.RestrictToTargetUsers);
    read(j, "OWNER_ID", d.OwnerId);
    read(j, "USER_UUID", d.PreUserUuid);
  } catch (const ojson::exception& e) {
    return rt::Unexpected(rt::Errorf("share document: {}", e.what()));
  }
  return d;
}

}  // namespace tulvo::docstore
