/*
 * Pins two behaviours of ConnLimiterConfig. String() must give exact compact JSON: fields in
 * declaration order, an empty Limiters written as null, HTML characters and control bytes escaped,
 * and invalid UTF-8 replaced. DecodeYaml must fill every field whose YAML value fits, leave the
 * rest at their defaults, and signal a misfit through an empty result while keeping what it
 * already decoded. Both suites use each case's name as the test name.
 */
#include "shared/domain/model/config.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace taskoro::model {
namespace {

// One String() case: name becomes the test suffix, config is built with designated initializers,
// and want is the exact expected text.
struct StringCase {
  std::string name;
  ConnLimiterConfig config;
  std::string want;
};

class ConnLimiterConfigStringTest : public ::testing::TestWithParam<StringCase> {};

// Compares whole strings, so any change to spacing, key order or escaping fails the test.
TEST_P(ConnLimiterConfigStringTest, EncodesCompactJsonInFieldOrder) {
  EXPECT_EQ(GetParam().config.String(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnLimiterConfigStringTest,
    ::testing::Values(
        StringCase{"Default",
                   {},
                   R"({"ConfigPath":"","Enabled":false,"Limiters":null,"BlockDeadLine":0})"},
        StringCase{
            "PathOnly",
            {.ConfigPath = "/etc/limits.yml"},
            R"({"ConfigPath":"/etc/limits.yml","Enabled":false,"Limiters":null,"BlockDeadLine":0})"},
        StringCase{
            "Entries",
            {.ConfigPath = "l.yml",
             .Enabled = true,
             .Limiters = {{"SPACE", "PROJ", "repo", 5, 1}, {"S2", "P2", "r2", 0, -3}},
             .BlockDeadLine = -1},
            R"({"ConfigPath":"l.yml","Enabled":true,"Limiters":[)"
            R"({"SpaceKey":"SPACE","ProjectKey":"PROJ","RepoName":"repo","MaxUploadSize":5,"MaxReceiveSize":1},)"
            R"({"SpaceKey":"S2","ProjectKey":"P2","RepoName":"r2","MaxUploadSize":0,"MaxReceiveSize":-3}],)"
            R"("BlockDeadLine":-1})"},
        StringCase{
            "HtmlCharactersEscaped",
            {.ConfigPath = "<a&b>"},
            R"({"ConfigPath":"\u003ca\u0026b\u003e","Enabled":false,"Limiters":null,"BlockDeadLine":0})"},
        StringCase{
            "QuotesBackslashesAndControlsEscaped",
            {.ConfigPath = "a\"b\\c\nd\x01"},
            R"({"ConfigPath":"a\"b\\c\nd\u0001","Enabled":false,"Limiters":null,"BlockDeadLine":0})"},
        StringCase{"InvalidUtf8Replaced",
                   {.ConfigPath = "a\xff"},
                   "{\"ConfigPath\":\"a\xef\xbf\xbd\",\"Enabled\":false,\"Limiters\":null,"
                   "\"BlockDeadLine\":0}"},
        StringCase{"NonAsciiKept",
                   {.Limiters = {{.SpaceKey = "sp\xc3\xa4"
                                              "ce"}}},
                   "{\"ConfigPath\":\"\",\"Enabled\":false,\"Limiters\":[{\"SpaceKey\":\"sp\xc3\xa4"
                   "ce\",\"ProjectKey\":\"\",\"RepoName\":\"\",\"MaxUploadSize\":0,"
                   "\"MaxReceiveSize\":0}],\"BlockDeadLine\":0}"}),
    [](const auto& info) { return info.param.name; });

// fails says whether DecodeYaml should report an error; want is the expected config in either
// case, because decoding continues past a misfit.
struct DecodeCase {
  std::string name;
  std::string yaml;
  ConnLimiterConfig want;
  bool fails;
};

class DecodeYamlTest : public ::testing::TestWithParam<DecodeCase> {};

// got starts default-constructed, so any field that the YAML omits or gets wrong must stay at its
// default for the comparison to pass.
TEST_P(DecodeYamlTest, FillsWhatFitsAndReportsMisfits) {
  ConnLimiterConfig got;
  // YAML::Load("") gives a null node, which the EmptyDocument case expects to decode to defaults
  // without error.
  const auto result = DecodeYaml(YAML::Load(GetParam().yaml), got);
  // An empty result means at least one value did not fit; a result with a value means every value
  // fitted.
  EXPECT_EQ(!result.has_value(), GetParam().fails);
  EXPECT_EQ(got, GetParam().want) << got.String();
}

// The positional order is SpaceKey, ProjectKey, RepoName, MaxUploadSize, MaxReceiveSize, as in the
// Full case's YAML.
const Limiter example{"SPACE", "PROJ", "repo", 5, 1};

// Decoding rules pinned here: keys are snake_case. Unknown keys are ignored, and so is any
// ConfigPath key. Null values leave defaults. yes reads as true and 0x10 as 16. Numbers and
// booleans in text fields keep their text, but a quoted "30" in an integer field fails. A misfit
// leaves only its own field at the default, even inside a limiter entry. A list entry that is not
// a mapping is dropped. A limiters value that is not a sequence, or a document that is not a
// mapping, fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeYamlTest,
    ::testing::Values(
        DecodeCase{"EmptyDocument", "", {}, false},
        DecodeCase{"Full",
                   "enabled: true\nblock_deadline: 30\nlimiters:\n"
                   "  - space_key: SPACE\n    project_key: PROJ\n    repo_name: repo\n"
                   "    max_upload_size: 5\n    max_receive_size: 1\n",
                   {.Enabled = true, .Limiters = {example}, .BlockDeadLine = 30},
                   false},
        DecodeCase{"OnlyEnabled", "enabled: true\n", {.Enabled = true}, false},
        DecodeCase{"UnknownKeysIgnored",
                   "enabled: yes\nextra: 1\nlimiters:\n  - space_key: S\n    colour: red\n",
                   {.Enabled = true, .Limiters = {{.SpaceKey = "S"}}},
                   false},
        DecodeCase{"ConfigPathKeyIgnored", "configpath: /x\nConfigPath: /y\n", {}, false},
        DecodeCase{"NullValuesLeaveFieldsEmpty",
                   "enabled: ~\nblock_deadline:\nlimiters: null\n",
                   {},
                   false},
        DecodeCase{"IntegerPrefixesAndSign",
                   "block_deadline: -1\nlimiters:\n  - max_upload_size: 0x10\n",
                   {.Limiters = {{.MaxUploadSize = 16}}, .BlockDeadLine = -1},
                   false},
        DecodeCase{"NumbersAndBooleansAreTextsInTextFields",
                   "limiters:\n  - space_key: 12\n    project_key: true\n",
                   {.Limiters = {{.SpaceKey = "12", .ProjectKey = "true"}}},
                   false},
        DecodeCase{"TextWhereIntegerExpected",
                   "enabled: true\nblock_deadline: soon\nlimiters:\n  - repo_name: r\n",
                   {.Enabled = true, .Limiters = {{.RepoName = "r"}}},
                   true},
        DecodeCase{"QuotedNumberIsText",
                   "enabled: true\nblock_deadline: \"30\"\n",
                   {.Enabled = true},
                   true},
        DecodeCase{"TextWhereBooleanExpected",
                   "enabled: maybe\nblock_deadline: 30\n",
                   {.BlockDeadLine = 30},
                   true},
        DecodeCase{
            "MisfitInsideEntryKeepsTheEntry",
            "limiters:\n  - space_key: S\n    max_upload_size: many\n    max_receive_size: 2\n",
            {.Limiters = {{.SpaceKey = "S", .MaxReceiveSize = 2}}},
            true},
        DecodeCase{"EntryThatIsNotAMappingLeftOut",
                   "limiters:\n  - just text\n  - repo_name: r\n",
                   {.Limiters = {{.RepoName = "r"}}},
                   true},
        DecodeCase{"LimitersNotASequence",
                   "enabled: true\nlimiters: {space_key: S}\n",
                   {.Enabled = true},
                   true},
        DecodeCase{"MappingWhereTextExpected",
                   "limiters:\n  - space_key: {a: b}\n    repo_name: r\n",
                   {.Limiters = {{.RepoName = "r"}}},
                   true},
        DecodeCase{"DocumentNotAMapping", "just some text\n", {}, true},
        DecodeCase{"DocumentASequence", "- enabled\n", {}, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace taskoro::model
