#pragma once
// Reading a space row (id, space_key), shared by the two space repositories.

#include <string_view>

#include "shared/domain/model/model.hpp"
#include "shared/infrastructure/repository/database/db.hpp"

namespace taskoro::repository {

// Runs `sql` and makes a Space of its first row; nothing when there is no row. Errors are the
// database's, unwrapped.
util::Lookup<model::Space> readSpace(database::DB& db, std::string_view sql,
                                     const database::Params& params);

}  // namespace taskoro::repository
