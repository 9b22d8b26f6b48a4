/*
 * Checks how a db-param string of name=value pairs joined by & becomes MySQL client options and
 * database time-outs. ParseMysqlOptions returns the charset, the three time-outs in whole seconds,
 * the TLS mode and the cleartext-password flag. ParseDbTimeouts reads only the time-outs and
 * ignores any other name. Any fault yields an error whose text names the offending part.
 */
#include "shared/infrastructure/repository/database/mysql_options.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace taskoro::repository::database {
namespace {

// Renders either the options or the error text, so one string comparison covers both outcomes.
std::string describe(const util::Result<MysqlOptions>& o) {
  if (!o) return "error: " + o.error().what();
  return fmt::format("charset={} timeout={} read={} write={} tls={}{} cleartext={}", o->charset,
                     o->timeouts.connectSeconds, o->timeouts.readSeconds, o->timeouts.writeSeconds,
                     o->tlsRequired ? "on" : "off", o->tlsVerifyServer ? "+verify" : "",
                     o->allowCleartextPasswords);
}

TEST(MysqlOptionsTest, MapsDbParamOntoClientOptions) {
  // What an empty db-param yields.
  const std::string defaults = "charset=utf8mb4 timeout=5 read=10 write=10 tls=off cleartext=false";
  // parseTime, loc and interpolateParams are accepted and change nothing, as are empty segments
  // around &. A charset list gives utf8mb4 here. Durations need a unit, and a part second counts
  // as a whole one: 250ms gives 1, 1.5s gives 2, 1m30s gives 90. tls=true turns on server
  // verification, while skip-verify only encrypts. Percent escapes are decoded before use. An
  // option name outside the known set is an error, as are a missing "=", a bad escape and an empty
  // charset.
  const struct {
    std::string parameter;
    std::string expected;
  } cases[] = {
      {"", defaults},
      {"parseTime=true", defaults},
      {"parseTime=true&loc=Local&interpolateParams=false", defaults},
      {"&parseTime=true&", defaults},
      {"charset=utf8", "charset=utf8 timeout=5 read=10 write=10 tls=off cleartext=false"},
      {"charset=utf8mb4,utf8", defaults},
      {"timeout=5s&readTimeout=1m30s&writeTimeout=250ms",
       "charset=utf8mb4 timeout=5 read=90 write=1 tls=off cleartext=false"},
      {"timeout=1h", "charset=utf8mb4 timeout=3600 read=10 write=10 tls=off cleartext=false"},
      {"timeout=1.5s", "charset=utf8mb4 timeout=2 read=10 write=10 tls=off cleartext=false"},
      {"tls=true", "charset=utf8mb4 timeout=5 read=10 write=10 tls=on+verify cleartext=false"},
      {"tls=skip-verify", "charset=utf8mb4 timeout=5 read=10 write=10 tls=on cleartext=false"},
      {"tls=false", defaults},
      {"allowCleartextPasswords=1",
       "charset=utf8mb4 timeout=5 read=10 write=10 tls=off cleartext=true"},
      {"charset=utf8%6db4", defaults},
      {"parseTime=yes", "error: invalid db-param: invalid boolean for parseTime: \"yes\""},
      {"timeout=5", "error: invalid db-param: invalid value for timeout: invalid duration \"5\""},
      {"timeout=-5s",
       "error: invalid db-param: invalid value for timeout: invalid duration \"-5s\""},
      {"timeout=5x", "error: invalid db-param: invalid value for timeout: invalid duration \"5x\""},
      {"tls=custom", "error: invalid db-param: invalid boolean for tls: \"custom\""},
      {"maxAllowedPacket=0", "error: invalid db-param: unsupported option \"maxAllowedPacket\""},
      {"parseTime", "error: invalid db-param: \"parseTime\" is not name=value"},
      {"charset=%zz", "error: invalid db-param: invalid escape in \"%zz\""},
      {"charset=", "error: invalid db-param: empty charset"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(ParseMysqlOptions(c.parameter)), c.expected) << "db-param: " << c.parameter;
  }
}

// The time-outs merge into db-param: each one it names replaces its default alone, 0 included.
TEST(DbTimeoutsTest, DefaultsFillWhatDbParamLeavesOut) {
  // Each time-out named replaces only its own default, 0 included, and the last of repeated names
  // wins: readTimeout=0 and then 4s gives 4.
  const struct {
    std::string parameter;
    std::string expected;  // connect/read/write seconds, or the error
  } cases[] = {
      {"", "5/10/10"},
      {"parseTime=true", "5/10/10"},
      {"timeout=2s", "2/10/10"},
      {"readTimeout=30s&parseTime=true", "5/30/10"},
      {"writeTimeout=1m&timeout=0", "0/10/60"},
      {"timeout=1s&readTimeout=2s&writeTimeout=3s", "1/2/3"},
      {"readTimeout=0&readTimeout=4s", "5/4/10"},
      // PostgreSQL reads nothing else from db-param, so other names are no error there.
      {"sslmode=require&readTimeout=3s", "5/3/10"},
      {"readTimeout=soon",
       "error: invalid db-param: invalid value for readTimeout: invalid duration \"soon\""},
      {"readTimeout", "error: invalid db-param: \"readTimeout\" is not name=value"},
  };
  for (const auto& c : cases) {
    const auto t = ParseDbTimeouts(c.parameter);
    const std::string got =
        t ? fmt::format("{}/{}/{}", t->connectSeconds, t->readSeconds, t->writeSeconds)
          : "error: " + t.error().what();
    EXPECT_EQ(got, c.expected) << "db-param: " << c.parameter;
    // Where both parsers succeed they must agree. In the sslmode case the MySQL parse fails on the
    // unknown option, so that case is skipped.
    if (const auto mysql = ParseMysqlOptions(c.parameter); mysql && t) {
      EXPECT_EQ(mysql->timeouts.readSeconds, t->readSeconds) << "the same for MySQL";
      EXPECT_EQ(mysql->timeouts.connectSeconds, t->connectSeconds) << "the same for MySQL";
    }
  }
}

}  // namespace
}  // namespace taskoro::repository::database
