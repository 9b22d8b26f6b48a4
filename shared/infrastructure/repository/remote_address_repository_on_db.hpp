#pragma once
// A space's client address allow list, read from the database; empty when switched off.

#include <memory>

#include "shared/domain/model/model.hpp"
#include "shared/infrastructure/repository/database/db.hpp"

namespace taskoro::repository {

std::shared_ptr<model::RemoteAddressRepository> NewRemoteAddressRepositoryOnDB(
    std::shared_ptr<database::DB> db);

}  // namespace taskoro::repository
