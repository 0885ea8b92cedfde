// The messages of the status websocket between the agent and its local
// clients (tray, web interface): a JSON envelope {"Type", "Content"} and the
// content record of each type. Agent and tray encode and decode them with
// the same code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "rt/error.h"
#include "tulvo-sync/common/sync_state.h"
#include "tulvo-sync/config/config.h"

namespace tulvo::agent::common {

// Type words, matched exactly.
inline constexpr std::string_view MsgPing = "PING";
inline constexpr std::string_view MsgPong = "PONG";
inline constexpr std::string_view MsgCmd = "CMD";
inline constexpr std::string_view MsgConfig = "CONFIG";
inline constexpr std::string_view MsgUpdate = "UPDATE";
inline constexpr std::string_view MsgState = "STATE";
inline constexpr std::string_view MsgAuthorities = "AUTHORITIES";
inline constexpr std::string_view MsgWebviewRoute = "WEBVIEW_ROUTE";
inline constexpr std::string_view MsgService = "SERVICE";
inline constexpr std::string_view MsgError = "ERROR";

// A command word for the agent, all tasks (empty UUID) or one task.
struct CmdContent {
  std::string UUID;
  std::string Cmd;
};

// "create", "edit", "delete" of a task or an authority, or "list" of the
// authorities. With a Task the Authority is not looked at.
struct ConfigContent {
  std::string Cmd;
  std::optional<config::Task> Task;
  std::optional<config::Authority> Authority;
};

// Update records. Packages travel in their plain JSON form (an object).
struct UpdateCheckRequest {
  bool Check = false;
  bool Version = false;
};
struct UpdateApplyRequest {
  std::optional<nlohmann::ordered_json> Package;
  bool DryRun = false;
};
struct UpdateCheckStatus {
  std::string CheckStatus;  // "checking", "up-to-date", "available", "error"
  std::vector<nlohmann::ordered_json> Binaries;
  std::string Error;  // key "error", left out when empty
};
struct UpdateApplyStatus {
  std::string ApplyStatus;  // "downloading", "done", "error"
  std::optional<nlohmann::ordered_json> Package;
  float Progress = 0;
  std::string Error;  // key "Error", always written
};
// The answer to a version query.
struct UpdateVersion {
  std::string PackageName;
  std::string Version;
  std::string Revision;
  std::string BuildStamp;
};
// The running agent's version record.
UpdateVersion CurrentVersion();

nlohmann::ordered_json ToJson(const CmdContent& c);
nlohmann::ordered_json ToJson(const ConfigContent& c);
nlohmann::ordered_json ToJson(const UpdateCheckRequest& r);
nlohmann::ordered_json ToJson(const UpdateApplyRequest& r);
nlohmann::ordered_json ToJson(const UpdateCheckStatus& s);
nlohmann::ordered_json ToJson(const UpdateApplyStatus& s);
nlohmann::ordered_json ToJson(const UpdateVersion& v);

// The four update records are the "update messages" of the bus; each has
// the JSON form of its record.
using UpdateMessage = std::variant<UpdateCheckRequest, UpdateApplyRequest, UpdateCheckStatus, UpdateApplyStatus>;
nlohmann::ordered_json ToJson(const UpdateMessage& m);

// Decoded content: the typed records, or the generic JSON value for
// everything else (object, list, text, number, boolean or null).
using Content = std::variant<nlohmann::ordered_json, CmdContent, ConfigContent, ConcreteSyncState, UpdateCheckRequest,
                             UpdateApplyRequest>;

struct Message {
  std::string Type;
  common::Content Content = nlohmann::ordered_json();

  // The JSON envelope. Never throws; on a failure it logs "CANNOT
  // JSON-ENCODE MESSAGE!" and gives an empty text.
  std::string Bytes() const;

  // The content when it is of type T, else null.
  template <class T>
  const T* As() const {
    return std::get_if<T>(&Content);
  }
};

// A message with a generic content.
Message NewMessage(std::string_view type, nlohmann::ordered_json content = nullptr);

// Decodes one received frame; never fails. A frame that is not a JSON
// object with a text "Type" gives an "ERROR" message holding the decoder's
// text. "CMD", "CONFIG", "STATE" and "UPDATE" contents become their records
// when they fit (otherwise the generic value stays and an error is logged);
// a "SERVICE" content that is not a service word is logged, and the word is
// left for the receiver to run.
Message MessageFromData(std::string_view data);

// Service control words: "start", "stop", "restart", "install", "uninstall".
bool AllowedServiceCmd(std::string_view cmd);

}  // namespace tulvo::agent::common
