# Rewrites the files protoc generated for one .proto file (run by
# tulvo_proto_library): -DFILES=<generated files> -DREGISTER=<proto path>
# -DLINK_ID=<C identifier of the path>.
#
# Package `log` would be the C++ namespace `log`, which clashes with ::log of
# <cmath>: it becomes `log_` in the code only (type URLs, descriptor names
# and method paths keep "log"). A nested package "x.log" keeps its name (the
# namespace line follows another namespace line, and its qualified names
# never begin with ::log::).
#
# The .pb.cc file also gets the registration of its file with the message
# runtime's registry, and a function that RegisterAllProtos calls so that
# static linking keeps the file.
foreach(f IN LISTS FILES)
  file(READ ${f} text)
  string(REGEX REPLACE "([^A-Za-z0-9_:])::log::" "\\1::log_::" text "${text}")
  string(REGEX REPLACE "([^{\n]\n|\n\n)namespace log {" "\\1namespace log_ {" text "${text}")
  if(f MATCHES "\\.pb\\.cc$" AND NOT f MATCHES "\\.grpc\\.pb\\.cc$")
    string(APPEND text "
// Added by the build (cmake/proto_postprocess.cmake).
#include \"common/proto/runtime/registration.h\"
namespace tulvo::runtime::internal {
void Link_${LINK_ID}() {}
}  // namespace tulvo::runtime::internal
static const ::tulvo::runtime::internal::FileRegistration tulvo_file_registration(\"${REGISTER}\");
")
  endif()
  file(WRITE ${f} "${text}")
endforeach()
