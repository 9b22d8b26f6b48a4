/*
 * Finds a space by its key through the shared readSpace helper and the dialect's
 * SpaceFindBySpaceKey statement. An unknown key is an empty lookup, while a failed query or
 * unreadable row is an error carrying the key.
 */
#include "shared/infrastructure/repository/space_repository_on_db.hpp"

#include <fmt/format.h>

#include "shared/infrastructure/repository/space_row.hpp"

namespace taskoro::repository {
namespace {

class spaceRepositoryOnDB final : public model::SpaceRepository {
 public:
  explicit spaceRepositoryOnDB(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  util::Lookup<model::Space> FindBySpaceKey(const std::string& spaceKey) override {
    auto space = readSpace(*db_, db_->QueryStmt().SpaceFindBySpaceKey(), {spaceKey});
    if (!space)
      return util::Fail(space.error(), fmt::format("failed to find space: key={}", spaceKey));
    return space;
  }

 private:
  std::shared_ptr<database::DB> db_;
};

}  // namespace

std::shared_ptr<model::SpaceRepository> NewSpaceRepositoryOnDB(std::shared_ptr<database::DB> db) {
  return std::make_shared<spaceRepositoryOnDB>(std::move(db));
}

}  // namespace taskoro::repository
