#include "sshd/transport/pubkey_auth.hpp"

#include <gtest/gtest.h>

#include <map>

namespace taskoro::sshd::transport {
namespace {

using Verdict = PublicKeyAuth::Verdict;

// The key whose look-up fails because the database does not answer.
constexpr const char* kDatabaseDown = "D";

// Accepts the keys named in `accepted`, with "who" = that name; counts calls per user and key.
struct Decider {
  std::map<std::string, std::string> accepted;  // blob -> owner
  std::map<std::pair<std::string, std::string>, int> calls;

  Result<SessionPermissions> operator()(const std::string& user, const SshPublicKey& key) {
    ++calls[{user, key.Blob}];
    if (key.Blob == kDatabaseDown) {
      return std::unexpected(util::Error("lost").WithKind(util::Error::Kind::Unavailable));
    }
    auto it = accepted.find(key.Blob);
    if (it == accepted.end()) return util::Fail("refused");
    SessionPermissions p;
    p.Extensions["who"] = it->second;
    return p;
  }
};

// Answers the look-ups the rules ask for with the decider, as the login does.
class AuthWithLookUps : public PublicKeyAuth {
 public:
  explicit AuthWithLookUps(Decider& d) : d_(d) {}
  Verdict OnPublicKey(const std::string& user, const SshPublicKey& key, bool verified) {
    auto verdict = PublicKeyAuth::OnPublicKey(user, key, verified);
    if (verdict != Verdict::LookUp) return verdict;
    Learn(user, key, d_(user, key));
    verdict = PublicKeyAuth::OnPublicKey(user, key, verified);
    EXPECT_NE(verdict, Verdict::LookUp);
    return verdict;
  }

 private:
  Decider& d_;
};

SshPublicKey key(const std::string& blob) { return {"ssh-ed25519", blob}; }

TEST(PublicKeyAuth, PermissionsComeOnlyFromTheVerifiedKey) {
  Decider d{{{"A", "alice"}, {"C", "carol"}}, {}};
  AuthWithLookUps auth(d);
  // A is offered and acceptable, but C is the key that signs.
  EXPECT_EQ(auth.OnPublicKey("u", key("A"), false), Verdict::KeyAcceptable);
  EXPECT_FALSE(auth.Permissions().has_value());
  EXPECT_EQ(auth.OnPublicKey("u", key("C"), true), Verdict::LoggedIn);
  ASSERT_TRUE(auth.Permissions().has_value());
  EXPECT_EQ(auth.Permissions()->Get("who"), "carol");
  EXPECT_EQ(auth.User(), "u");
}

TEST(PublicKeyAuth, ResultsAreRememberedPerUserAndKey) {
  Decider d{{{"A", "alice"}}, {}};
  AuthWithLookUps auth(d);
  EXPECT_EQ(auth.OnPublicKey("u", key("A"), false), Verdict::KeyAcceptable);
  EXPECT_EQ(auth.OnPublicKey("u", key("B"), false), Verdict::Refused);
  EXPECT_EQ(auth.OnPublicKey("u", key("B"), false), Verdict::Refused);
  EXPECT_EQ(auth.OnPublicKey("v", key("A"), false), Verdict::KeyAcceptable);
  EXPECT_EQ(auth.OnPublicKey("u", key("A"), true), Verdict::LoggedIn);
  const std::map<std::pair<std::string, std::string>, int> want = {
      {{"u", "A"}, 1}, {{"u", "B"}, 1}, {{"v", "A"}, 1}};
  EXPECT_EQ(d.calls, want);
}

TEST(PublicKeyAuth, OnlySixteenResultsAreRemembered) {
  Decider d;
  AuthWithLookUps auth(d);
  // 17 users push the first one out; none of these count as failures past the sixth.
  for (int i = 0; i < 17; ++i) (void)auth.OnPublicKey("user" + std::to_string(i), key("K"), false);
  (void)auth.OnPublicKey("user16", key("K"), false);  // still remembered
  EXPECT_EQ((d.calls[{"user16", "K"}]), 1);
  (void)auth.OnPublicKey("user0", key("K"), false);  // forgotten: asked again
  EXPECT_EQ((d.calls[{"user0", "K"}]), 2);
}

TEST(PublicKeyAuth, SixthCountedFailureDisconnects) {
  struct Step {
    enum { None, Password, Key } kind;
    Verdict want;
  };
  const std::vector<Step> steps = {
      {Step::None, Verdict::Refused},         // the opening "none" is free
      {Step::None, Verdict::Refused},         // ... while nothing failed yet
      {Step::Key, Verdict::Refused},          // 1
      {Step::None, Verdict::Refused},         // 2: "none" after a failure counts
      {Step::Password, Verdict::Refused},     // 3
      {Step::Key, Verdict::Refused},          // 4
      {Step::Key, Verdict::Refused},          // 5
      {Step::Key, Verdict::TooManyFailures},  // 6
  };
  Decider d;
  AuthWithLookUps auth(d);
  int n = 0;
  for (const auto& s : steps) {
    Verdict got = Verdict::Refused;
    switch (s.kind) {
      case Step::None:
        got = auth.OnOtherMethod(true);
        break;
      case Step::Password:
        got = auth.OnOtherMethod(false);
        break;
      case Step::Key:
        got = auth.OnPublicKey("u", key("K" + std::to_string(n)), false);
        break;
    }
    EXPECT_EQ(got, s.want) << "step " << n;
    ++n;
  }
  EXPECT_TRUE(auth.Began());
}

TEST(PublicKeyAuth, AFailingServiceEndsTheLoginInsteadOfRefusingTheKey) {
  Decider d{{{"A", "alice"}}, {}};
  for (const bool verified : {false, true}) {
    AuthWithLookUps auth(d);
    EXPECT_EQ(auth.OnPublicKey("u", key("B"), false), Verdict::Refused) << "a key not found";
    EXPECT_EQ(auth.OnPublicKey("u", key(kDatabaseDown), verified), Verdict::Unavailable);
    EXPECT_FALSE(auth.Permissions().has_value());
  }
}

TEST(PublicKeyAuth, RefusedSignedKeyGivesNoPermissions) {
  Decider d;
  AuthWithLookUps auth(d);
  EXPECT_FALSE(auth.Began());
  EXPECT_EQ(auth.OnPublicKey("u", key("X"), true), Verdict::Refused);
  EXPECT_FALSE(auth.Permissions().has_value());
}

}  // namespace
}  // namespace taskoro::sshd::transport
