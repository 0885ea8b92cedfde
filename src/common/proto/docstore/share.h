// The shared link kept as the Data of a document of the store "share", in
// the JSON form its peers write: every key always written, "TARGET_USERS"
// null when there are none, users in byte order of their keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace tulvo::docstore {

struct TargetUserEntry {
  std::string Display;        // "display"
  int32_t DownloadCount = 0;  // "download_count"

  bool operator==(const TargetUserEntry&) const = default;
};

struct ShareDocument {
  std::string ShareType;           // "SHARE_TYPE"
  int64_t ExpireTime = 0;          // "EXPIRE_TIME"
  std::string ShortFormUrl;        // "SHORT_FORM_URL"
  std::string RepositoryId;        // "REPOSITORY"
  std::string ParentRepositoryId;  // "PARENT_REPOSITORY_ID"
  bool DownloadDisabled = false;   // "DOWNLOAD_DISABLED"
  std::string ApplicationBase;     // "DOVRA_APPLICATION_BASE"
  std::string TemplateName;        // "DOVRA_TEMPLATE_NAME"
  int64_t DownloadLimit = 0;       // "DOWNLOAD_LIMIT"
  int64_t DownloadCount = 0;       // "DOWNLOAD_COUNT"
  std::string PreLogUser;          // "PRELOG_USER"
  std::string PresetLogin;         // "PRESET_LOGIN"
  std::string Target;              // "TARGET"
  std::map<std::string, TargetUserEntry> TargetUsers;  // "TARGET_USERS"
  bool RestrictToTargetUsers = false;  // "RESTRICT_TO_TARGET_USERS"
  std::string OwnerId;                 // "OWNER_ID"
  std::string PreUserUuid;             // "USER_UUID"

  bool operator==(const ShareDocument&) const = default;
};

rt::Result<std::string> MarshalShareDocument(const ShareDocument& d);
// Keys left out keep their zero values; a key of the wrong type is an error.
rt::Result<ShareDocument> UnmarshalShareDocument(std::string_view json);

}  // namespace tulvo::docstore
