/*
 * Writes and reads the run's server record as plain "key=value" lines: one "dir" line, then five
 * "name.key" lines each for the mariadb and postgres servers. WriteRunServers builds the text with
 * serverLines into a ".new" file and renames it over the path. ReadRunServers loads the file and
 * splits it into a key map with Fields. It then builds the record from that map and fails naming
 * the first key that was absent or empty, or, for pid and port, not a positive whole number.
 */
#include "tests/support/db/run_servers.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "shared/util/util.hpp"
#include "tests/support/db/process.hpp"

namespace taskoro::testing::db {
namespace {

// One "name.key=value" line for each field.
std::string serverLines(const char* name, const ServerRecord& s) {
  return fmt::format("{0}.pid={1}\n{0}.dir={2}\n{0}.host={3}\n{0}.port={4}\n{0}.socket={5}\n", name,
                     s.pid, s.dir, s.host, s.port, s.socket);
}

// The values of a record's lines; remembers the first key that was missing or not a number.
class Fields {
 public:
  // Lines without '=' are skipped, a repeated key keeps its last value, and the value is
  // everything after the first '=', so it may itself hold '='.
  explicit Fields(const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) values_[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }

  std::string Text(const std::string& key) {
    const auto found = values_.find(key);
    if (found != values_.end() && !found->second.empty()) return found->second;
    // Only the first bad key is kept, so the error names the earliest field in the order
    // ReadRunServers reads them.
    if (bad_.empty()) bad_ = key;
    return {};
  }

  int Number(const std::string& key) {
    const std::string text = Text(key);
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be consumed and the value positive: "33o6" stops at 'o', "-1" parses but
    // is not positive, and an out-of-range value sets an error, so each marks the key.
    if ((error != std::errc() || end != text.data() + text.size() || number <= 0) && bad_.empty()) {
      bad_ = key;
    }
    return number;
  }

  ServerRecord Server(const std::string& name) {
    // A braced list is evaluated from left to right.
    return ServerRecord{Number(name + ".pid"), Text(name + ".dir"), Text(name + ".host"),
                        Number(name + ".port"), Text(name + ".socket")};
  }

  const std::string& Bad() const { return bad_; }

 private:
  std::map<std::string, std::string> values_;
  std::string bad_;
};

}  // namespace

util::Result<void> WriteRunServers(const std::string& path, const RunServers& servers) {
  const std::string staging = path + ".new";
  std::ofstream out(staging);
  out << "dir=" << servers.dir << '\n'
      << serverLines("mariadb", servers.mariadb) << serverLines("postgres", servers.postgres);
  out.close();
  // The rename replaces the old record only after the stream reports that all of the new one was
  // written.
  if (!out || std::rename(staging.c_str(), path.c_str()) != 0) {
    return util::Fail("cannot write " + path);
  }
  return {};
}

util::Result<RunServers> ReadRunServers(const std::string& path) {
  auto text = util::LoadDataFrom(path);
  if (!text) return std::unexpected(text.error());
  Fields fields(*text);
  // The braced list reads dir, then mariadb, then postgres, so Bad() follows that order, e.g. a
  // bad mariadb.port is named before a missing postgres.port.
  RunServers servers{fields.Text("dir"), fields.Server("mariadb"), fields.Server("postgres")};
  if (!fields.Bad().empty()) {
    return util::Fail(fmt::format("{}: no valid {}", path, fields.Bad()));
  }
  return servers;
}

}  // namespace taskoro::testing::db
