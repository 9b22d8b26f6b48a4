// The message texts the interface's own forms build, seen through a recording logger.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shared/util/error.hpp"
#include "tests/support/recording_logger.hpp"

namespace taskoro::logger {
namespace {

using ::testing::ElementsAre;

// Plain forms join their arguments with a space only where both neighbours are non-text values, so
// a text piece always abuts its neighbours. Formatted forms leave a template with no arguments as
// it is. Structured forms store an error value as its text.
TEST(PlainForms, SpaceOnlyBetweenNeighboursThatAreNotTexts) {
  testing::RecordingLogger log;
  const std::string text = "s";
  log.Info("only text");
  log.Info("count:", 3, 4, "done");
  log.Info(1, 2);
  // A std::string counts as text just as a literal does, giving "asb" with no spaces.
  log.Info("a", text, "b");
  log.Warn(true, 5, "x", false);
  // An error value is not text here, so a space separates it from the 3 that follows.
  log.Error(util::Error("space not found"), 3);
  log.Debug(text, 1, 2, text);

  EXPECT_THAT(log.Messages(), ElementsAre("only text", "count:3 4done", "1 2", "asb",
                                          "true 5xfalse", "space not found 3", "s1 2s"));
}

TEST(FormattedForms, TemplateWithoutArgumentsIsTakenUnchanged) {
  testing::RecordingLogger log;
  log.Infof("100% {}");
  log.Infof("{}% of {}", 50, "disk");
  EXPECT_THAT(log.Messages(), ElementsAre("100% {}", "50% of disk"));
}

TEST(StructuredForms, ErrorValuesAreTheirText) {
  testing::RecordingLogger log;
  // Wrap puts the outer text first, then ": " and the cause's text.
  log.Errorw("failed", "error", util::Error::Wrap(util::Error("cause"), "outer"));
  EXPECT_EQ(log.Entries().at(0).Text("error"), "outer: cause");
}

}  // namespace
}  // namespace taskoro::logger
