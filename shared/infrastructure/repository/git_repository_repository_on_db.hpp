#pragma once
// Git repositories by project key and name, read from the database.

#include <memory>

#include "shared/domain/model/model.hpp"
#include "shared/infrastructure/repository/database/db.hpp"

namespace taskoro::repository {

std::shared_ptr<model::GitRepositoryRepository> NewGitRepositoryRepositoryOnDB(
    std::shared_ptr<database::DB> db);

}  // namespace taskoro::repository
