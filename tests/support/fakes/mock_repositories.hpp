/*
 * Declares gmock doubles of six domain-model repository interfaces so that tests can script
 * lookups with EXPECT_CALL or ON_CALL. Each double mocks its lookups with MOCK_METHOD and keeps no
 * state of its own, and the doubles need no particular order of calls.
 */
#pragma once
// gmock doubles of the six repository interfaces.

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "shared/domain/model/model.hpp"

namespace taskoro::testing {

class MockSpaceRepository : public model::SpaceRepository {
 public:
  MOCK_METHOD(util::Lookup<model::Space>, FindBySpaceKey, (const std::string& spaceKey),
              (override));
};

class MockEnterpriseSpaceRepository : public model::EnterpriseSpaceRepository {
 public:
  MOCK_METHOD(util::Lookup<model::Space>, GetOnlyOnce, (), (override));
};

class MockUserRepository : public model::UserRepository {
 public:
  MOCK_METHOD(util::Lookup<model::User>, FindByFingerprint,
              (model::SpaceId spaceId, const std::string& fingerprint), (override));
};

class MockRemoteAddressRepository : public model::RemoteAddressRepository {
 public:
  // This returns util::Result of a vector rather than util::Lookup, so a test's action must build
  // that type.
  MOCK_METHOD(util::Result<std::vector<model::RemoteAddress>>, FindBySpaceId, (model::SpaceId id),
              (override));
};

class MockGitRepositoryRepository : public model::GitRepositoryRepository {
 public:
  MOCK_METHOD(util::Lookup<model::GitRepository>, FindByProjectKeyAndRepoName,
              (model::SpaceId id, const std::string& projectKey, const std::string& repoName),
              (override));
};

class MockProjectUserRepository : public model::ProjectUserRepository {
 public:
  // The user ID is taken as a string, while the space and project are identified by model types.
  MOCK_METHOD(util::Lookup<model::ProjectUser>, FindByProjectIDAndUserID,
              (model::SpaceId spaceId, model::ProjectID projectID, const std::string& userID),
              (override));
};

}  // namespace taskoro::testing
