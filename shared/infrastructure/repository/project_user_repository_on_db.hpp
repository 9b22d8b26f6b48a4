#pragma once
// Project members with git access, direct or through a group, read from the database.

#include <memory>

#include "shared/domain/model/model.hpp"
#include "shared/infrastructure/repository/database/db.hpp"

namespace taskoro::repository {

std::shared_ptr<model::ProjectUserRepository> NewProjectUserRepositoryOnDB(
    std::shared_ptr<database::DB> db);

}  // namespace taskoro::repository
