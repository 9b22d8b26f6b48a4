/*
 * Tests the public key handler made by NewPublicKeyHandler over StrictMock space, remote address
 * and user repositories. The calls it expects give the handler's order: find the space by the
 * login name, read that space's allow list, check the client address against it, then find the
 * user by the key's MD5 fingerprint within the space. A success puts five session permission
 * extensions into the result. A refusal makes the same error text the result's error and the
 * connection's error. Since the mocks are strict, any repository call after the failing step fails
 * the test.
 */
#include "sshd/handler/publickey/public_key_handler.hpp"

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

// The handler is built from members at construction, so spaces must stay declared above handler.
// LoginTest's logger, remoteAddresses and users belong to the base and are ready first.
class PublicKeyHandlerTest : public LoginTest {
 protected:
  std::shared_ptr<StrictMock<testing::MockSpaceRepository>> spaces =
      std::make_shared<StrictMock<testing::MockSpaceRepository>>();
  server::PublicKeyHandlerPtr handler = NewPublicKeyHandler(logger, spaces, remoteAddresses, users);
};

TEST_F(PublicKeyHandlerTest, AcceptsARegisteredKeyWithItsPermissions) {
  meta.user = "demo";  // the stored key is "DEMO": the collation matched it
  // The two raw session ID bytes show up in the permissions as the lowercase hex "01ab".
  meta.sessionID = std::string("\x01\xab", 2);
  // The permission keeps only the host: the brackets and the port ":50022" are stripped.
  meta.remoteAddr = "[2001:db8::7]:50022";
  // The login name itself, not the stored key "DEMO", is the lookup argument and the space key
  // permission.
  EXPECT_CALL(*spaces, FindBySpaceKey("demo")).WillOnce(Return(kSpace));
  // An empty allow list admits any client address, as the first AllowListAdmitsOnlyItsClients case
  // also shows.
  EXPECT_CALL(*remoteAddresses, FindBySpaceId(SpaceId(123)))
      .WillOnce(Return(std::vector<RemoteAddress>{}));
  EXPECT_CALL(*users, FindByFingerprint(SpaceId(123), kFingerprint))
      .WillOnce(Return(User{"dev01"}));

  const auto outcome = serve(*handler);

  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().what();
  // The space ID 123 is written as decimal text, and the user ID is taken from the User found.
  EXPECT_EQ(outcome.result->Extensions, (std::map<std::string, std::string>{
                                            {PermissionsKeySessionID, "01ab"},
                                            {PermissionsKeySpaceKey, "demo"},
                                            {PermissionsKeySpaceID, "123"},
                                            {PermissionsKeyUserID, "dev01"},
                                            {PermissionsKeyRemoteAddr, "2001:db8::7"},
                                        }));
  EXPECT_TRUE(outcome.authenticated);
  EXPECT_EQ(outcome.error, "");
  // A successful login writes nothing to the logger.
  EXPECT_TRUE(logger->Entries().empty());
}

// A refusal: the repository answers up to the failing step; StrictMock fails the test when a
// later step still runs.
struct RefusalCase {
  // This name becomes the test name suffix through the lambda at the end of
  // INSTANTIATE_TEST_SUITE_P, so it must be a valid gtest name.
  const char* name;
  std::string user;
  std::string remoteAddr;
  // Sets up the expectations on the three mocks, up to and including the step that fails.
  std::function<void(testing::MockSpaceRepository&, testing::MockRemoteAddressRepository&,
                     testing::MockUserRepository&)>
      expect;
  // Expected both as the result's what() and as the error the logging wrapper recorded on the
  // connection.
  std::string error;
};

class PublicKeyHandlerRefusalTest : public PublicKeyHandlerTest,
                                    public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PublicKeyHandlerRefusalTest, RefusesAndStopsAtTheFailingStep) {
  const auto& c = GetParam();
  meta.user = c.user;
  meta.remoteAddr = c.remoteAddr;
  // The expectations must be in place before serve runs, or StrictMock rejects the first lookup.
  c.expect(*spaces, *remoteAddresses, *users);

  const auto outcome = serve(*handler);

  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().what(), c.error);
  EXPECT_FALSE(outcome.authenticated);
  EXPECT_EQ(outcome.error, c.error);
  // Refusals, repository failures included, are not logged through the logger either.
  EXPECT_TRUE(logger->Entries().empty());
}

// An entry with a second field of "8" admits the whole 10.x.x.x range, while an entry with an
// empty second field admits only that one address. The AllowListAdmitsOnlyItsClients cases show
// both.
const std::vector<RemoteAddress> kAllowList{{"10.0.0.0", "8"}, {"192.168.1.10", ""}};
// Its what() is "failed to find space: key=demo: connection refused". The handler adds "unexpected
// error: " in front of repository failures but not of not-found results.
const util::Error kDbError =
    util::Error::Wrap(util::Error("connection refused"), "failed to find space: key=demo");

INSTANTIATE_TEST_SUITE_P(
    Cases, PublicKeyHandlerRefusalTest,
    ::testing::Values(
        RefusalCase{"SpaceLookupFails", "demo", "192.0.2.7:1",
                    [](auto& spaces, auto&, auto&) {
                      // A failed space lookup stops the login before the allow list or the user is
                      // read.
                      EXPECT_CALL(spaces, FindBySpaceKey("demo"))
                          .WillOnce(Return(std::unexpected(kDbError)));
                    },
                    "unexpected error: failed to find space: key=demo: connection refused"},
        RefusalCase{"UnknownSpace", "nosuch", "192.0.2.7:1",
                    [](auto& spaces, auto&, auto&) {
                      // An empty optional means the space does not exist, which is a plain refusal
                      // and not an unexpected error.
                      EXPECT_CALL(spaces, FindBySpaceKey("nosuch"))
                          .WillOnce(Return(std::optional<Space>()));
                    },
                    "space not found"},
        RefusalCase{
            "EmptyUserName", "", "192.0.2.7:1",
            [](auto& spaces, auto&, auto&) {
              // An empty login name still reaches the space repository and is refused only because
              // no space matches.
              EXPECT_CALL(spaces, FindBySpaceKey("")).WillOnce(Return(std::optional<Space>()));
            },
            "space not found"},
        RefusalCase{"AllowListLookupFails", "demo", "192.0.2.7:1",
                    [](auto& spaces, auto& addresses, auto&) {
                      EXPECT_CALL(spaces, FindBySpaceKey("demo")).WillOnce(Return(kSpace));
                      // The space is found, so only the allow list failure ends the login.
                      EXPECT_CALL(addresses, FindBySpaceId(SpaceId(123)))
                          .WillOnce(Return(std::unexpected(util::Error("timeout"))));
                    },
                    "unexpected error: timeout"},
        RefusalCase{
            "AddressNotOnTheList", "demo", "192.168.1.11:50022",
            [](auto& spaces, auto& addresses, auto&) {
              EXPECT_CALL(spaces, FindBySpaceKey("demo")).WillOnce(Return(kSpace));
              EXPECT_CALL(addresses, FindBySpaceId(SpaceId(123))).WillOnce(Return(kAllowList));
            },
            "not allowed remote address"},
        RefusalCase{"UserLookupFails", "demo", "192.0.2.7:1",
                    [](auto& spaces, auto& addresses, auto& users) {
                      EXPECT_CALL(spaces, FindBySpaceKey("demo")).WillOnce(Return(kSpace));
                      EXPECT_CALL(addresses, FindBySpaceId(SpaceId(123)))
                          .WillOnce(Return(std::vector<RemoteAddress>{}));
                      // An empty allow list passes, so the fingerprint lookup is the failing step
                      // here.
                      EXPECT_CALL(users, FindByFingerprint(SpaceId(123), kFingerprint))
                          .WillOnce(Return(std::unexpected(util::Error("broken pipe"))));
                    },
                    "unexpected error: broken pipe"},
        RefusalCase{"KeyNotRegisteredInTheSpace", "demo", "192.0.2.7:1",
                    [](auto& spaces, auto& addresses, auto& users) {
                      EXPECT_CALL(spaces, FindBySpaceKey("demo")).WillOnce(Return(kSpace));
                      EXPECT_CALL(addresses, FindBySpaceId(SpaceId(123)))
                          .WillOnce(Return(std::vector<RemoteAddress>{}));
                      // The key is valid, but no user in space 123 holds its fingerprint.
                      EXPECT_CALL(users, FindByFingerprint(SpaceId(123), kFingerprint))
                          .WillOnce(Return(std::optional<User>()));
                    },
                    "user not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs each case on the same fixture and clears the mocks' expectations after every case, so one
// case's calls cannot satisfy or break the next.
TEST_F(PublicKeyHandlerTest, AllowListAdmitsOnlyItsClients) {
  const struct {
    std::vector<RemoteAddress> list;
    std::string remoteAddr;
    bool admitted;
  } cases[] = {
      {{}, "203.0.113.9:1", true},
      {kAllowList, "10.1.2.3:50022", true},
      {kAllowList, "192.168.1.10:50022", true},
      {kAllowList, "192.168.1.11:50022", false},
  };
  for (const auto& c : cases) {
    meta.remoteAddr = c.remoteAddr;
    // Matches whatever login name the fake metadata holds by default, since this test never sets
    // one.
    EXPECT_CALL(*spaces, FindBySpaceKey(meta.user)).WillOnce(Return(kSpace));
    EXPECT_CALL(*remoteAddresses, FindBySpaceId(SpaceId(123))).WillOnce(Return(c.list));
    // The user lookup is expected only for admitted addresses, so a refused address that still
    // reached it would fail under StrictMock.
    if (c.admitted) {
      EXPECT_CALL(*users, FindByFingerprint(SpaceId(123), kFingerprint))
          .WillOnce(Return(User{"dev01"}));
    }

    const auto outcome = serve(*handler);

    // The address is streamed so that a failure names the case.
    EXPECT_EQ(outcome.result.has_value(), c.admitted) << c.remoteAddr;
    ::testing::Mock::VerifyAndClearExpectations(spaces.get());
    ::testing::Mock::VerifyAndClearExpectations(remoteAddresses.get());
    ::testing::Mock::VerifyAndClearExpectations(users.get());
  }
}

// Passing the bare metadata instead of the logging wrapper makes Serve refuse before any lookup.
TEST_F(PublicKeyHandlerTest, RefusesWithoutTheLoggingWrapper) {
  // StrictMock: no repository is asked.
  auto result = handler->Serve(meta, kKey);
  EXPECT_FALSE(result.has_value());
}

}  // namespace
}  // namespace taskoro::sshd::handler::publickey
