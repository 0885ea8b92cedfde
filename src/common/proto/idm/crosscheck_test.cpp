// Our encodings of identity records against python3-protobuf (see
// tests/testutil/pycrosscheck.h). Skips, with its reason, where it is missing.
#include <gtest/gtest.h>

#include "common/proto/idm/types.h"
#include "common/proto/runtime/registry.h"
#include "tests/testutil/pycrosscheck.h"

namespace tulvo::idm {
namespace {

// The values below are picked where encoders tend to differ: text outside ASCII with markup
// characters, numbers below zero, enums, maps and nested messages.
TEST(IdmCrossCheck, PythonReadsOurBinaryAndJson) {
  if (auto missing = testutil::PythonProtobufMissing(); !missing.empty()) GTEST_SKIP() << missing;
  User u;
  u.set_uuid("u1");
  u.set_grouppath("/g");
  (*u.mutable_attributes())["displayName"] = "Ä <&>";
  u.add_roles()->set_uuid("r1");
  u.set_password("p");
  u.set_oldpassword("o");
  u.set_lastconnected(-5);
  auto* pol = u.add_policies();
  // This is -(2^53 + 1), which a double cannot hold: a JSON path through doubles would bring back
  // -9007199254740992.
  pol->set_id(-9007199254740993);
  pol->set_effect(::service::ResourcePolicy::allow);

  ChangeEvent ev;
  ev.set_jsontype("idm.event");
  ev.set_type(::idm::LOGOUT);
  *ev.mutable_user() = u;
  ev.mutable_metanamespace()->set_order(3);
  (*ev.mutable_attributes())["k"] = "v";
  ev.mutable_workspace()->set_scope(::idm::LINK);
  (*ev.mutable_workspace()->mutable_rootnodes())["n1"].set_path("a/b");

  SearchUserRequest search;
  UserSingleQuery q;
  q.set_uuid("x");
  q.set_nodetype(::idm::GROUP);
  q.set_not_(true);
  // q gets all its fields before it is packed, so search carries a nested message of another type.
  runtime::PackTo(q, search.mutable_query()->add_subqueries());
  search.mutable_query()->set_limit(10);

  UpdateUserMetaRequest meta;
  meta.set_operation(::idm::UpdateUserMetaRequest_UserMetaOp_DELETE);
  meta.add_metadatas()->set_jsonvalue("{}");

  // The messages go in by address and must stay alive until the call returns.
  testutil::ExpectPythonReadsBack(TULVO_PROTO_DIR, {&u, &ev, &search, &meta});
}

}  // namespace
}  // namespace tulvo::idm
