/*
 * Finds the user a key fingerprint belongs to within one space, and returns the textual user id
 * from the first matching row. A missing row is an empty lookup. Errors are wrapped with the space
 * id only.
 */
#include "shared/infrastructure/repository/user_repository_on_db.hpp"

#include <fmt/format.h>

namespace taskoro::repository {
namespace {

class userRepositoryOnDB final : public model::UserRepository {
 public:
  explicit userRepositoryOnDB(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  util::Lookup<model::User> FindByFingerprint(model::SpaceId spaceId,
                                              const std::string& fingerprint) override {
    auto user = find(spaceId, fingerprint);
    if (!user) {
      // The fingerprint stays out of the message.
      return util::Fail(user.error(), fmt::format("failed to find project user: spaceID={}, "
                                                  "fingerprint=****",
                                                  spaceId.Value()));
    }
    return user;
  }

 private:
  util::Lookup<model::User> find(model::SpaceId spaceId, const std::string& fingerprint) {
    // The space id comes first and the fingerprint second, in the statement's placeholder order.
    auto row = db_->QueryRow(db_->QueryStmt().UserFindBySpaceIDAndFingerprint(),
                             {spaceId.Value(), fingerprint});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    // Column 0 is read as text, so the id keeps the form the row gives it. A NULL id is an error,
    // not an absent user.
    auto userID = database::TextColumn(**row, 0);
    if (!userID) return std::unexpected(userID.error());
    return model::User{std::move(*userID)};
  }

  std::shared_ptr<database::DB> db_;
};

}  // namespace

std::shared_ptr<model::UserRepository> NewUserRepositoryOnDB(std::shared_ptr<database::DB> db) {
  return std::make_shared<userRepositoryOnDB>(std::move(db));
}

}  // namespace taskoro::repository
