/*
 * Runs the statement through DB::QueryRow and builds a Space from column 0 as an int64 id and
 * column 1 as the key text, passing an absent row through as nullopt.
 */
#include "shared/infrastructure/repository/space_row.hpp"

namespace taskoro::repository {

util::Lookup<model::Space> readSpace(database::DB& db, std::string_view sql,
                                     const database::Params& params) {
  auto row = db.QueryRow(sql, params);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto id = database::Int64Column(**row, 0);
  if (!id) return std::unexpected(id.error());
  auto key = database::TextColumn(**row, 1);
  if (!key) return std::unexpected(key.error());
  return model::Space{model::SpaceId(*id), std::move(*key)};
}

}  // namespace taskoro::repository
