/*
 * Turns RPC records into errors and back, so that a record survives being passed on as text alone.
 * NewRPCError and ParseRPCError must agree on the four key names.
 */
#include "rt/rpcerror.h"

#include <nlohmann/json.hpp>

namespace tulvo::rt {

Error NewRPCError(RPCError record, Error cause) {
  nlohmann::ordered_json j;
  j["id"] = record.Id;
  j["code"] = record.Code;
  j["detail"] = record.Detail;
  j["status"] = record.Status;
  // Dumped before record is moved away below. The replace handler substitutes invalid UTF-8, where
  // the default would throw.
  std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return Error::WithPayload(std::move(text), std::move(record), std::move(cause));
}

Error NotFoundError(std::string detail) { return NewRPCError({"not.found", 404, std::move(detail), "Not Found"}, ErrNotExist()); }

RPCError ParseRPCError(const Error& e) {
  if (const RPCError* r = e.As<RPCError>()) return *r;
  RPCError out;
  // With exceptions off, bad JSON yields a discarded value, which is_object() rejects. A field of
  // the wrong type keeps its default.
  auto j = nlohmann::json::parse(e.Message(), nullptr, false);
  if (j.is_object() && (j.contains("id") || j.contains("code") || j.contains("detail"))) {
    if (auto it = j.find("id"); it != j.end() && it->is_string()) out.Id = it->get<std::string>();
    if (auto it = j.find("code"); it != j.end() && it->is_number_integer()) out.Code = it->get<int32_t>();
    if (auto it = j.find("detail"); it != j.end() && it->is_string()) out.Detail = it->get<std::string>();
    if (auto it = j.find("status"); it != j.end() && it->is_string()) out.Status = it->get<std::string>();
    return out;
  }
  out.Detail = e.Message();
  return out;
}

}  // namespace tulvo::rt
