#include "sshd/monitor.hpp"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "sshd/listen.hpp"
#include "sshd/runtime_stats.hpp"

namespace taskoro::sshd {
namespace {

constexpr auto kPortWaitStep = std::chrono::milliseconds(500);
constexpr const char* kPortWaitText = "500ms";

// Only callers at the IPv4 loopback address get content. The listener is dual-stack, so an
// IPv4 caller may show up in its IPv4-mapped IPv6 form.
bool fromLoopback(const httplib::Request& req) {
  std::string addr = req.remote_addr;
  if (addr.starts_with("::ffff:")) addr.erase(0, 7);
  return (addr + ":" + std::to_string(req.remote_port)).starts_with("127.0.0.1:");
}

// Prometheus usually scrapes from another host: the allowed networks may too.
bool mayScrape(const httplib::Request& req, const std::vector<util::Cidr>& allowed) {
  return fromLoopback(req) || std::ranges::any_of(allowed, [&](const util::Cidr& network) {
           return network.Contains(req.remote_addr);
         });
}

void answerJSON(httplib::Response& res, const std::string& body) {
  res.set_content(body, "application/json");
}

// Routes `path` for every method: the endpoint answers by path alone.
void route(httplib::Server& http, const std::string& path, const httplib::Server::Handler& h) {
  http.Get(path, h);
  http.Post(path, h);
  http.Put(path, h);
  http.Patch(path, h);
  http.Delete(path, h);
  http.Options(path, h);
}

bool wantsIndentation(const httplib::Request& req) {
  const std::string pp = req.get_param_value("pp");
  return pp == "1" || pp == "true";
}

}  // namespace

util::Result<void> listenAndServeMonitor(logger::Logger& logger,
                                         const config::ApplicationConfig& cfg,
                                         const metrics::Metrics& metrics,
                                         std::function<std::int64_t()> activeConnSize) {
  RuntimeStats stats;
  httplib::Server http;
  route(http, "/server-status", [&stats](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    if (!fromLoopback(req)) return;
    answerJSON(res, stats.Sample().dump(wantsIndentation(req) ? 2 : -1));
  });
  route(http, "/server-connection",
        [&activeConnSize](const httplib::Request& req, httplib::Response& res) {
          res.status = 200;
          if (!fromLoopback(req)) return;
          nlohmann::ordered_json body;
          body["active_conn_size"] = activeConnSize();
          answerJSON(res, body.dump());
        });
  // Refused scrapes get 403, so that a scrape from a network left out shows up as a failing
  // target instead of one without metrics.
  http.Get("/metrics", [&](const httplib::Request& req, httplib::Response& res) {
    if (!mayScrape(req, cfg.MonitorAllow)) {
      res.status = 403;
      return;
    }
    res.status = 200;
    res.set_content(metrics.Scrape(), metrics::kScrapeContentType);
  });

  const int port = static_cast<int>(cfg.MonitorPort);
  while (!isTCPPortAvailable(port)) {
    logger.Infof("Monitoring server port {} is already listened, so wait {}", port, kPortWaitText);
    std::this_thread::sleep_for(kPortWaitStep);
  }
  logger.Infof("Start monitoring server on port: {}", port);

  http.set_address_family(AF_INET6);
  if (!http.bind_to_port("::", port)) {
    const int err = errno;
    return std::unexpected(util::Error::Errno("listen tcp :" + std::to_string(port), err));
  }
  http.listen_after_bind();
  return util::Fail("http: Server closed");
}

}  // namespace taskoro::sshd
