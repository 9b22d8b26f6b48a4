#pragma once
// A minimal HTTP/1.1 client for the monitoring endpoint: one GET per connection, sent from a
// chosen loopback address so that the endpoint's caller check can be exercised.

#include <map>
#include <optional>
#include <string>

namespace taskoro::testing {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The value of a header (name in lower case), empty when absent.
  std::string Header(const std::string& lowerName) const;
};

// One GET of `target` to 127.0.0.1:port from the local address `from`, read until the server
// closes; nothing when no complete answer came within a few seconds.
std::optional<HttpAnswer> HttpGet(int port, const std::string& target,
                                  const char* from = "127.0.0.1");

// The "active_conn_size" that /server-connection reports, or nothing without an answer.
std::optional<long> ActiveConnSize(int monitorPort);

// The answer to GET /metrics from `from`, asked again for up to ten seconds while the endpoint
// starts; nothing when none came.
std::optional<HttpAnswer> Scrape(int monitorPort, const char* from = "127.0.0.1");

// The value of `series` (the name and labels as the text format writes them, for example
// `taskoro_sshd_logins_total{result="ok"}`) in a scrape's text; nothing when it is not there.
std::optional<double> SeriesValue(const std::string& text, const std::string& series);

}  // namespace taskoro::testing
