#pragma once
// Entities read from the service's database, their identifier types, and the repository
// interfaces through which they are read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/util/error.hpp"

namespace taskoro::model {

// Distinct identifier types over a signed 64-bit integer: one cannot be passed for another.
template <class Tag>
class Id {
 public:
  constexpr Id() = default;
  constexpr explicit Id(std::int64_t value) : value_(value) {}
  constexpr std::int64_t Value() const { return value_; }
  std::string String() const { return std::to_string(value_); }
  friend constexpr bool operator==(Id, Id) = default;

 private:
  std::int64_t value_ = 0;
};

using SpaceId = Id<struct SpaceTag>;
using ProjectID = Id<struct ProjectTag>;
using UserID = Id<struct UserTag>;  // key of a users row, not the textual user id
using RepositoryID = Id<struct RepositoryTag>;

struct Space {
  SpaceId ID;
  std::string SpaceKey;
};

struct User {
  std::string UserID;  // the textual user id (users.user_id)
};

struct ProjectUser {
  model::ProjectID ProjectID;
  model::UserID UserID;  // the numeric key of the user's row
};

struct GitRepository {
  RepositoryID ID;
  std::string Name;
  model::ProjectID ProjectID;
};

// One entry of a space's client address allow list.
struct RemoteAddress {
  std::string IpAddress;
  std::string Mask;  // empty, a dotted IPv4 netmask, or a prefix length

  // Whether this entry admits the client address `ipAddress` (an IP literal without port).
  // Anything that does not parse admits nobody.
  bool Contains(const std::string& ipAddress) const;
};

// Every finder answers a record or nothing; an error means the look-up itself failed.

class SpaceRepository {
 public:
  virtual ~SpaceRepository() = default;
  virtual util::Lookup<Space> FindBySpaceKey(const std::string& spaceKey) = 0;
};

class EnterpriseSpaceRepository {
 public:
  virtual ~EnterpriseSpaceRepository() = default;
  virtual util::Lookup<Space> GetOnlyOnce() = 0;
};

class UserRepository {
 public:
  virtual ~UserRepository() = default;
  virtual util::Lookup<User> FindByFingerprint(SpaceId spaceId, const std::string& fingerprint) = 0;
};

class RemoteAddressRepository {
 public:
  virtual ~RemoteAddressRepository() = default;
  virtual util::Result<std::vector<RemoteAddress>> FindBySpaceId(SpaceId id) = 0;
};

class GitRepositoryRepository {
 public:
  virtual ~GitRepositoryRepository() = default;
  virtual util::Lookup<GitRepository> FindByProjectKeyAndRepoName(SpaceId id,
                                                                  const std::string& projectKey,
                                                                  const std::string& repoName) = 0;
};

class ProjectUserRepository {
 public:
  virtual ~ProjectUserRepository() = default;
  // `userID` is the textual user id.
  virtual util::Lookup<ProjectUser> FindByProjectIDAndUserID(SpaceId spaceId, ProjectID projectID,
                                                             const std::string& userID) = 0;
};

}  // namespace taskoro::model
