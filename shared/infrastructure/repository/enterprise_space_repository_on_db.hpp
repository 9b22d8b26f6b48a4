#pragma once
// The single space of an enterprise installation, read from the database on every call.

#include <memory>

#include "shared/domain/model/model.hpp"
#include "shared/infrastructure/repository/database/db.hpp"

namespace taskoro::repository {

std::shared_ptr<model::EnterpriseSpaceRepository> NewEnterpriseSpaceRepositoryOnDB(
    std::shared_ptr<database::DB> db);

}  // namespace taskoro::repository
