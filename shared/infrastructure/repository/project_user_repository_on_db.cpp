/*
 * Finds a user's membership of a project within a space. The user id goes in as text and the row
 * gives back the numeric project and user ids. A missing row is an empty lookup; any query or
 * conversion error is wrapped with the space id, project id and user id.
 */
#include "shared/infrastructure/repository/project_user_repository_on_db.hpp"

#include <fmt/format.h>

namespace taskoro::repository {
namespace {

class projectUserRepositoryOnDB final : public model::ProjectUserRepository {
 public:
  explicit projectUserRepositoryOnDB(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  util::Lookup<model::ProjectUser> FindByProjectIDAndUserID(model::SpaceId spaceId,
                                                            model::ProjectID projectID,
                                                            const std::string& userID) override {
    auto member = find(spaceId, projectID, userID);
    if (!member) {
      return util::Fail(member.error(),
                        fmt::format("failed to find project user: spaceID={}, projectID={}, "
                                    "userID={}",
                                    spaceId.Value(), projectID.Value(), userID));
    }
    return member;
  }

 private:
  util::Lookup<model::ProjectUser> find(model::SpaceId spaceId, model::ProjectID projectID,
                                        const std::string& userID) {
    // The project id fills both halves of the membership union.
    auto row = db_->QueryRow(db_->QueryStmt().ProjectUserFindBySpaceIDAndProjectIDAndUserID(),
                             {projectID.Value(), projectID.Value(), spaceId.Value(), userID});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    // Both columns must be integers. A NULL or non-numeric user column is an error, not a missing
    // member.
    auto project = database::Int64Column(**row, 0);
    if (!project) return std::unexpected(project.error());
    auto user = database::Int64Column(**row, 1);
    if (!user) return std::unexpected(user.error());
    // The ids come from the row, not the arguments, so the user id is returned in numeric form
    // even though it was asked for as text.
    return model::ProjectUser{model::ProjectID(*project), model::UserID(*user)};
  }

  std::shared_ptr<database::DB> db_;
};

}  // namespace

std::shared_ptr<model::ProjectUserRepository> NewProjectUserRepositoryOnDB(
    std::shared_ptr<database::DB> db) {
  return std::make_shared<projectUserRepositoryOnDB>(std::move(db));
}

}  // namespace taskoro::repository
