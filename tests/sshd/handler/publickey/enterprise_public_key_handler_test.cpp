/*
 * Tests the public-key login for a deployment with one space, using strict mocks for the space,
 * remote-address and user repositories. Judging by the mock expectations, the handler first reads
 * the only space. It then loads that space's allowed remote addresses and accepts an empty list,
 * and finally looks up a user by the key's fingerprint in that space. The handler stops at the
 * first step that fails, and strict mocks fail the test if a later step runs. On success, the
 * permissions carry the session ID in hex, the space key and ID, the user ID and the remote
 * address. The login user name plays no part, and the space is read again at every login.
 */
#include "sshd/handler/publickey/enterprise_public_key_handler.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "sshd/handler/permissions.hpp"
#include "tests/sshd/handler/publickey/login_fixture.hpp"

namespace taskoro::sshd::handler::publickey {
namespace {

using model::RemoteAddress;
using model::Space;
using model::SpaceId;
using model::User;

class EnterprisePublicKeyHandlerTest : public LoginTest {
 protected:
  // An empty address list sets no limit. The user lookup succeeds with "dev01" for the given
  // space.
  void expectRegisteredKey(SpaceId id) {
    EXPECT_CALL(*remoteAddresses, FindBySpaceId(id)).WillOnce(Return(std::vector<RemoteAddress>{}));
    EXPECT_CALL(*users, FindByFingerprint(id, kFingerprint)).WillOnce(Return(User{"dev01"}));
  }

  std::shared_ptr<StrictMock<testing::MockEnterpriseSpaceRepository>> spaces =
      std::make_shared<StrictMock<testing::MockEnterpriseSpaceRepository>>();
  server::PublicKeyHandlerPtr handler =
      NewEnterprisePublicKeyHandler(logger, spaces, remoteAddresses, users);
};

// The 2-byte session ID is stored as the lowercase hex text "0a0b".
TEST_F(EnterprisePublicKeyHandlerTest, AnyUserNameLogsIntoTheOnlySpace) {
  meta.sessionID = std::string("\x0a\x0b", 2);
  // The user names differ, including an empty one, but every login ends in the same space.
  for (const std::string user : {"", "demo", "names-no-space"}) {
    meta.user = user;
    EXPECT_CALL(*spaces, GetOnlyOnce()).WillOnce(Return(kSpace));
    expectRegisteredKey(SpaceId(123));

    const auto outcome = serve(*handler);

    ASSERT_TRUE(outcome.result.has_value()) << user;
    EXPECT_EQ(outcome.result->Extensions, (std::map<std::string, std::string>{
                                              {PermissionsKeySessionID, "0a0b"},
                                              {PermissionsKeySpaceKey, "DEMO"},
                                              {PermissionsKeySpaceID, "123"},
                                              {PermissionsKeyUserID, "dev01"},
                                              {PermissionsKeyRemoteAddr, "192.0.2.7"},
                                          }))
        << user;
    EXPECT_TRUE(outcome.authenticated);
    EXPECT_EQ(outcome.error, "");
    ::testing::Mock::VerifyAndClearExpectations(spaces.get());
  }
  // A successful login writes no log entry.
  EXPECT_TRUE(logger->Entries().empty());
}

// The second login sees the renamed space with ID 7. This shows the space is read again at each
// login and not kept from the first one.
TEST_F(EnterprisePublicKeyHandlerTest, ReadsTheSpaceAtEveryLogin) {
  EXPECT_CALL(*spaces, GetOnlyOnce())
      .WillOnce(Return(kSpace))
      .WillOnce(Return(Space{SpaceId(7), "RENAMED"}));
  expectRegisteredKey(SpaceId(123));
  expectRegisteredKey(SpaceId(7));

  EXPECT_EQ(serve(*handler).result->Get(PermissionsKeySpaceKey), "DEMO");
  EXPECT_EQ(serve(*handler).result->Get(PermissionsKeySpaceID), "7");
}

// expect sets up the mock calls up to the failing step. error is the text the refusal must carry.
struct RefusalCase {
  const char* name;
  std::function<void(testing::MockEnterpriseSpaceRepository&, testing::MockRemoteAddressRepository&,
                     testing::MockUserRepository&)>
      expect;
  std::string error;
};

class EnterprisePublicKeyHandlerRefusalTest : public EnterprisePublicKeyHandlerTest,
                                              public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(EnterprisePublicKeyHandlerRefusalTest, RefusesAndStopsAtTheFailingStep) {
  const auto& c = GetParam();
  c.expect(*spaces, *remoteAddresses, *users);

  const auto outcome = serve(*handler);

  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().what(), c.error);
  EXPECT_FALSE(outcome.authenticated);
  EXPECT_EQ(outcome.error, c.error);
}

// The steps fail in order: space lookup, missing space, disallowed address, unknown key. Each case
// only expects calls up to its own step. A repository error is wrapped with "unexpected error: ",
// while the other refusals carry plain messages.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnterprisePublicKeyHandlerRefusalTest,
    ::testing::Values(
        RefusalCase{"SpaceLookupFails",
                    [](auto& spaces, auto&, auto&) {
                      EXPECT_CALL(spaces, GetOnlyOnce())
                          .WillOnce(Return(std::unexpected(util::Error::Wrap(
                              util::Error("no such table: space"), "failed to get space"))));
                    },
                    "unexpected error: failed to get space: no such table: space"},
        RefusalCase{"NoSpaceAtAll",
                    [](auto& spaces, auto&, auto&) {
                      EXPECT_CALL(spaces, GetOnlyOnce()).WillOnce(Return(std::optional<Space>()));
                    },
                    "space not found"},
        RefusalCase{"AddressNotOnTheList",
                    [](auto& spaces, auto& addresses, auto&) {
                      EXPECT_CALL(spaces, GetOnlyOnce()).WillOnce(Return(kSpace));
                      EXPECT_CALL(addresses, FindBySpaceId(SpaceId(123)))
                          .WillOnce(Return(std::vector<RemoteAddress>{{"10.0.0.0", "8"}}));
                    },
                    "not allowed remote address"},
        RefusalCase{"KeyNotRegistered",
                    [](auto& spaces, auto& addresses, auto& users) {
                      EXPECT_CALL(spaces, GetOnlyOnce()).WillOnce(Return(kSpace));
                      EXPECT_CALL(addresses, FindBySpaceId(SpaceId(123)))
                          .WillOnce(Return(std::vector<RemoteAddress>{}));
                      EXPECT_CALL(users, FindByFingerprint(SpaceId(123), kFingerprint))
                          .WillOnce(Return(std::optional<User>()));
                    },
                    "user not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// Called directly, without the fixture's serve, the handler refuses. No expectation is set, so any
// repository call would fail the test.
TEST_F(EnterprisePublicKeyHandlerTest, RefusesWithoutTheLoggingWrapper) {
  // StrictMock: no repository is asked.
  EXPECT_FALSE(handler->Serve(meta, kKey).has_value());
}

}  // namespace
}  // namespace taskoro::sshd::handler::publickey
