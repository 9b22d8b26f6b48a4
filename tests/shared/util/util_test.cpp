/*
 * Tests the file helpers. LoadDataFrom must return a file's exact bytes or an error naming the
 * path and cause. ReadYaml must hand the parsed document to the DecodeYaml overload found for the
 * target's type, and on any failure leave the target as it was.
 */
#include "shared/util/util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace taskoro::util {
namespace {

namespace fs = std::filesystem;

// A record with its own decoding, found by ReadYaml in this namespace.
struct Pair {
  std::string name;
  int count = 0;
};

// Refuses anything but a mapping, which the "decoder refuses" case relies on; absent keys give an
// empty name and a count of zero.
Result<void> DecodeYaml(const YAML::Node& document, Pair& target) {
  if (!document.IsMap()) return Fail("not a mapping");
  target.name = document["name"].as<std::string>("");
  target.count = document["count"].as<int>(0);
  return {};
}

class FileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    return temp_.Write(name, content).string();
  }

  testing::TempDir temp_;
  // Bound to temp_'s path, which works only because temp_ is declared first and so is constructed
  // first.
  const fs::path& dir_ = temp_.Path();
};

TEST_F(FileTest, LoadDataFromReadsTheWholeFile) {
  // The explicit length 17 makes the string keep its embedded NUL and the 0xff byte instead of
  // stopping at the NUL; 20,000 more bytes follow.
  const std::string content = std::string("line one\n\0binary\xff", 17) + std::string(20000, 'x');
  const auto data = LoadDataFrom(write("data", content));
  ASSERT_TRUE(data.has_value()) << data.error().what();
  EXPECT_EQ(*data, content);
}

// A missing file and a path below one both read as "does not exist", while a directory fails only
// at the read, with the system's message.
TEST_F(FileTest, LoadDataFromFailures) {
  const std::string missing = (dir_ / "missing").string();
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {missing, "cannot read from file: '" + missing + "' because it does not exist"},
      {missing + "/below",
       "cannot read from file: '" + missing + "/below' because it does not exist"},
      {dir_.string(), "read " + dir_.string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    const auto data = LoadDataFrom(c.path);
    ASSERT_FALSE(data.has_value()) << c.path;
    EXPECT_EQ(data.error().what(), c.want);
  }
}

TEST_F(FileTest, ReadYamlDecodesIntoTheTarget) {
  Pair got;
  ASSERT_TRUE(ReadYaml(write("pair.yml", "name: n\ncount: 3\n"), got).has_value());
  EXPECT_EQ(got.name, "n");
  EXPECT_EQ(got.count, 3);
}

TEST_F(FileTest, ReadYamlFailuresLeaveTheTargetUntouched) {
  const struct {
    std::string name;
    std::string path;
  } cases[] = {
      {"missing file", (dir_ / "missing.yml").string()},
      {"not YAML", write("bad.yml", "name: n\ncount: [1, 2\n")},
      {"decoder refuses", write("list.yml", "- name\n")},
  };
  for (const auto& c : cases) {
    Pair got{"before", 7};
    EXPECT_FALSE(ReadYaml(c.path, got).has_value()) << c.name;
    EXPECT_EQ(got.name, "before") << c.name;
    EXPECT_EQ(got.count, 7) << c.name;
  }
}

}  // namespace
}  // namespace taskoro::util
