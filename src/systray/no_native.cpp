/*
 * Answers each request for a native backend with a null pointer.
 */
#include "systray/native.h"

namespace tulvo::systray {

std::shared_ptr<Backend> NewNativeBackend(std::function<void(int32_t)>) { return nullptr; }

}  // namespace tulvo::systray
