#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/keyring/credentials.h"

using namespace tulvo;
using platform::CredentialStore;

namespace {

// Set once a test of this process reached the real bus: the bus connection is
// shared by the whole process from then on.
bool usedBus = false;

// The real store, on the private bus and keyring daemon that
// scripts/with-keyring starts for this executable.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = std::getenv("TULVO_KEYRING_UNAVAILABLE")) GTEST_SKIP() << why;
    if (!std::getenv("TULVO_KEYRING_READY")) GTEST_SKIP() << "no private keyring: run through scripts/with-keyring";
    usedBus = true;
    store = platform::NewSecretServiceStore();
  }
  std::shared_ptr<CredentialStore> store;
};

TEST_F(SecretService, EntriesAreWrittenReplacedReadAndDeletedByServiceAndKey) {
  const std::string svc = "com.dovra.TulvoSync";
  const std::string key = "https://alice@h.example::AccessToken";
  const std::string value = "acc\xc3\xa9__//__id.tok.en__//__ref";  // UTF-8 kept byte for byte
  auto missing = store->Get(svc, key);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsSecretNotFound(missing.error())) << missing.error().Message();
  EXPECT_EQ(missing.error().Message(), "secret not found in keyring");

  ASSERT_TRUE(store->Set(svc, key, value).ok());
  ASSERT_TRUE(store->Set(svc, "other::AccessToken", "x").ok());
  ASSERT_TRUE(store->Set("another.service", key, "y").ok());
  auto got = store->Get(svc, key);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, value);

  ASSERT_TRUE(store->Set(svc, key, "second").ok());  // replaces, no second entry
  EXPECT_EQ(store->Get(svc, key).value_or(""), "second");
  EXPECT_EQ(store->Get("another.service", key).value_or(""), "y");

  ASSERT_TRUE(store->Delete(svc, key).ok());
  EXPECT_TRUE(platform::IsSecretNotFound(store->Get(svc, key).error()));
  EXPECT_TRUE(platform::IsSecretNotFound(store->Delete(svc, key)));
  EXPECT_EQ(store->Get(svc, "other::AccessToken").value_or(""), "x");

  // A large secret (three long tokens) goes through whole.
  std::string big(16 << 10, 'k');
  ASSERT_TRUE(store->Set(svc, key, big).ok());
  EXPECT_EQ(store->Get(svc, key).value_or(""), big);
}

TEST(SecretServiceWithoutBus, FailsWithAnErrorInsteadOfHanging) {
  if (usedBus) GTEST_SKIP() << "this process already holds a bus connection";
  // No bus at this address: every call reports it.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tulvo-no-bus", 1);
  auto store = platform::NewSecretServiceStore(std::chrono::seconds(5));
  rt::Error err = store->Set("svc", "key", "v");
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(platform::IsSecretNotFound(err));
  auto got = store->Get("svc", "key");
  ASSERT_FALSE(got);
  EXPECT_FALSE(platform::IsSecretNotFound(got.error())) << got.error().Message();
}

TEST(MemoryCredentialStore, BehavesLikeTheRealOneAndFailsOnDemand) {
  platform::MemoryCredentialStore m;
  EXPECT_TRUE(platform::IsSecretNotFound(m.Get("s", "k").error()));
  ASSERT_TRUE(m.Set("s", "k", "v").ok());
  ASSERT_TRUE(m.Set("s", "k", "w").ok());
  EXPECT_EQ(m.Get("s", "k").value_or(""), "w");
  m.FailWith(rt::Error::New("locked"));
  EXPECT_EQ(m.Set("s", "k", "z").Message(), "locked");
  EXPECT_EQ(m.Get("s", "k").error().Message(), "locked");
  m.FailWith({});
  EXPECT_EQ(m.Get("s", "k").value_or(""), "w");
  ASSERT_TRUE(m.Delete("s", "k").ok());
  EXPECT_TRUE(platform::IsSecretNotFound(m.Delete("s", "k")));
  EXPECT_EQ(m.Writes(), 5);
}

}  // namespace
