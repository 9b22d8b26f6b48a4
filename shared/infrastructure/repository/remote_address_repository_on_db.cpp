/*
 * Loads a space's address allow list as RemoteAddress entries, each holding an address text and a
 * mask text from one result row. No rows gives an empty list rather than an error. Any failure is
 * wrapped with the space id.
 */
#include "shared/infrastructure/repository/remote_address_repository_on_db.hpp"

#include <fmt/format.h>

namespace taskoro::repository {
namespace {

class remoteAddressRepositoryOnDB final : public model::RemoteAddressRepository {
 public:
  explicit remoteAddressRepositoryOnDB(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  util::Result<std::vector<model::RemoteAddress>> FindBySpaceId(model::SpaceId id) override {
    auto list = find(id);
    if (!list)
      return util::Fail(list.error(),
                        fmt::format("failed to find remote address: id={}", id.Value()));
    return list;
  }

 private:
  util::Result<std::vector<model::RemoteAddress>> find(model::SpaceId id) {
    // The second parameter asks for entries of an allow list that is switched on.
    auto rows = db_->Query(db_->QueryStmt().RemoteAddressFindBySpaceId(), {id.Value(), true});
    if (!rows) return std::unexpected(rows.error());
    std::vector<model::RemoteAddress> list;
    // One allocation covers every row, since each row becomes exactly one entry.
    list.reserve(rows->size());
    for (const auto& row : *rows) {
      auto ip = database::TextColumn(row, 0);
      // A NULL or missing address column fails the whole list rather than skipping that row. The
      // size check below also lets a result with only one column produce entries with an empty
      // mask.
      if (!ip) return std::unexpected(ip.error());
      // A NULL mask is an entry for a single address.
      list.push_back(model::RemoteAddress{std::move(*ip), row.size() > 1 && row[1] ? *row[1] : ""});
    }
    return list;
  }

  std::shared_ptr<database::DB> db_;
};

}  // namespace

std::shared_ptr<model::RemoteAddressRepository> NewRemoteAddressRepositoryOnDB(
    std::shared_ptr<database::DB> db) {
  return std::make_shared<remoteAddressRepositoryOnDB>(std::move(db));
}

}  // namespace taskoro::repository
