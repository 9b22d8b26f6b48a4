#pragma once
// Spaces by their key, read from the database.

#include <memory>

#include "shared/domain/model/model.hpp"
#include "shared/infrastructure/repository/database/db.hpp"

namespace taskoro::repository {

std::shared_ptr<model::SpaceRepository> NewSpaceRepositoryOnDB(std::shared_ptr<database::DB> db);

}  // namespace taskoro::repository
