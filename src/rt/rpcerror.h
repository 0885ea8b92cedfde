// The error record of the RPC framework, as it travels between services,
// endpoints and views: an identifier, an HTTP-like code, a detail and a
// status text. Its error text is the JSON object {"id","code","detail","status"}.
#pragma once

#include <cstdint>
#include <string>

#include "rt/error.h"

namespace tulvo::rt {

struct RPCError {
  std::string Id;
  int32_t Code = 0;
  std::string Detail;
  std::string Status;
};

// An error carrying the record (found again with As<RPCError>()), with cause
// as the error it also counts as (for example ErrNotExist()).
Error NewRPCError(RPCError record, Error cause = {});
// "not.found", 404, detail, "Not Found"; also counts as not existing.
Error NotFoundError(std::string detail);
// The record behind an error: its payload, else its text read back as the
// JSON object, else a record whose detail is the whole text.
RPCError ParseRPCError(const Error& e);

}  // namespace tulvo::rt
