#include "shared/infrastructure/repository/enterprise_space_repository_on_db.hpp"

#include "shared/infrastructure/repository/space_row.hpp"

namespace taskoro::repository {
namespace {

class enterpriseSpaceRepositoryOnDB final : public model::EnterpriseSpaceRepository {
 public:
  explicit enterpriseSpaceRepositoryOnDB(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  // Nothing is kept between calls: a change of the space is seen at the next call.
  util::Lookup<model::Space> GetOnlyOnce() override {
    auto space = readSpace(*db_, db_->QueryStmt().EnterpriseSpaceGetOnlyOnce(), {});
    if (!space) return util::Fail(space.error(), "failed to get space");
    return space;
  }

 private:
  std::shared_ptr<database::DB> db_;
};

}  // namespace

std::shared_ptr<model::EnterpriseSpaceRepository> NewEnterpriseSpaceRepositoryOnDB(
    std::shared_ptr<database::DB> db) {
  return std::make_shared<enterpriseSpaceRepositoryOnDB>(std::move(db));
}

}  // namespace taskoro::repository
