#pragma once
// Initialised and loaded data folders, kept in /tmp between test binaries: each binary that
// finds one copies it instead of initialising a server and loading the schema again. The key
// covers everything the folder was made from, so a changed schema or server makes a new one.

#include <string>
#include <string_view>
#include <vector>

#include "shared/util/error.hpp"

namespace taskoro::testing::db {

// A key for the data of `server` (its program file stands for its version) made from `inputs`
// (schema text, account values).
std::string DataCacheKey(std::string_view server, const std::string& program,
                         const std::vector<std::string>& inputs);

// Copies the cached folder `key` to `target`, keeping owners. False when there is none yet.
util::Result<bool> CopyCachedData(const std::string& key, const std::string& target);

// Keeps a copy of the stopped server's data folder `source` under `key`. A failure only costs
// later binaries time, so it is not reported.
void CacheData(const std::string& key, const std::string& source);

}  // namespace taskoro::testing::db
