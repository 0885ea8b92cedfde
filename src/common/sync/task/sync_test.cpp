#include <gtest/gtest.h>

#include "common/sync/task/test_util.h"

namespace tulvo::task {
namespace {

using namespace testing;
TEST(Sync, Placeholder) {}

}  // namespace
}  // namespace tulvo::task
