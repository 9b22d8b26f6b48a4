/*
 * Looks up a git repository by space, project key and repository name with one query, and turns
 * the first row's two integer columns into a GitRepository. A missing row is an empty lookup
 * rather than an error. A query or conversion error is wrapped with the space id, the project key
 * and the name.
 */
#include "shared/infrastructure/repository/git_repository_repository_on_db.hpp"

#include <fmt/format.h>

namespace taskoro::repository {
namespace {

class gitRepositoryRepositoryOnDB final : public model::GitRepositoryRepository {
 public:
  explicit gitRepositoryRepositoryOnDB(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  util::Lookup<model::GitRepository> FindByProjectKeyAndRepoName(
      model::SpaceId id, const std::string& projectKey, const std::string& repoName) override {
    auto repo = find(id, projectKey, repoName);
    if (!repo) {
      return util::Fail(repo.error(),
                        fmt::format("failed to find git repository: spaceID={}, projectKey={}, "
                                    "repoName={}",
                                    id.Value(), projectKey, repoName));
    }
    return repo;
  }

 private:
  util::Lookup<model::GitRepository> find(model::SpaceId id, const std::string& projectKey,
                                          const std::string& repoName) {
    // The arguments follow the statement's placeholder order (project key, space id, repository
    // name), not the order of this method's parameters.
    auto row = db_->QueryRow(db_->QueryStmt().GitRepoFindByProjectKeyAndRepoName(),
                             {projectKey, id.Value(), repoName});
    if (!row) return std::unexpected(row.error());
    // An absent row passes through FindByProjectKeyAndRepoName unchanged, because only errors are
    // wrapped there.
    if (!*row) return std::nullopt;
    // Column 0 is the repository id and column 1 its project id. A NULL or non-numeric value in
    // either column fails the lookup as an error instead of returning nothing.
    auto repoID = database::Int64Column(**row, 0);
    if (!repoID) return std::unexpected(repoID.error());
    auto projectID = database::Int64Column(**row, 1);
    if (!projectID) return std::unexpected(projectID.error());
    // The name is the caller's, even where the collation matched a name spelt otherwise.
    return model::GitRepository{model::RepositoryID(*repoID), repoName,
                                model::ProjectID(*projectID)};
  }

  std::shared_ptr<database::DB> db_;
};

}  // namespace

std::shared_ptr<model::GitRepositoryRepository> NewGitRepositoryRepositoryOnDB(
    std::shared_ptr<database::DB> db) {
  return std::make_shared<gitRepositoryRepositoryOnDB>(std::move(db));
}

}  // namespace taskoro::repository
