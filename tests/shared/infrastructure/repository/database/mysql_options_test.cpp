#include "shared/infrastructure/repository/database/mysql_options.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace taskoro::repository::database {
namespace {

std::string describe(const util::Result<MysqlOptions>& o) {
  if (!o) return "error: " + o.error().what();
  auto seconds = [](const std::optional<unsigned>& s) { return s ? std::to_string(*s) : "-"; };
  return fmt::format("charset={} timeout={} read={} write={} tls={}{} cleartext={}", o->charset,
                     seconds(o->connectTimeoutSeconds), seconds(o->readTimeoutSeconds),
                     seconds(o->writeTimeoutSeconds), o->tlsRequired ? "on" : "off",
                     o->tlsVerifyServer ? "+verify" : "", o->allowCleartextPasswords);
}

TEST(MysqlOptionsTest, MapsDbParamOntoClientOptions) {
  const std::string defaults = "charset=utf8mb4 timeout=- read=- write=- tls=off cleartext=false";
  const struct {
    std::string parameter;
    std::string expected;
  } cases[] = {
      {"", defaults},
      {"parseTime=true", defaults},
      {"parseTime=true&loc=Local&interpolateParams=false", defaults},
      {"&parseTime=true&", defaults},
      {"charset=utf8", "charset=utf8 timeout=- read=- write=- tls=off cleartext=false"},
      {"charset=utf8mb4,utf8", defaults},
      {"timeout=5s&readTimeout=1m30s&writeTimeout=250ms",
       "charset=utf8mb4 timeout=5 read=90 write=1 tls=off cleartext=false"},
      {"timeout=1h", "charset=utf8mb4 timeout=3600 read=- write=- tls=off cleartext=false"},
      {"timeout=1.5s", "charset=utf8mb4 timeout=2 read=- write=- tls=off cleartext=false"},
      {"tls=true", "charset=utf8mb4 timeout=- read=- write=- tls=on+verify cleartext=false"},
      {"tls=skip-verify", "charset=utf8mb4 timeout=- read=- write=- tls=on cleartext=false"},
      {"tls=false", defaults},
      {"allowCleartextPasswords=1",
       "charset=utf8mb4 timeout=- read=- write=- tls=off cleartext=true"},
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

}  // namespace
}  // namespace taskoro::repository::database
