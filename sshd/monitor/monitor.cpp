#include "sshd/monitor/monitor.hpp"

#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/util/duration.hpp"
#include "shared/util/unique_fd.hpp"
#include "sshd/listener/listen.hpp"

namespace taskoro::sshd::monitor {
namespace {

constexpr auto kPortWaitStep = std::chrono::milliseconds(500);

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

// httplib's own stop() is lost when it comes before the accept loop has started. Shutting the
// listening socket down works at any point: the loop leaves as soon as it looks, also out of a
// blocked accept. The descriptor is closed only with the server, after its loop has ended, so
// that its number cannot be reused under the loop.
class Monitor::Http : public httplib::Server {
 public:
  void Close() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    closed_.Reset(sock);
  }
  // For a loop that ended by itself: httplib closed the socket then, and left its number.
  void Forget() { svr_sock_.store(INVALID_SOCKET); }

 private:
  util::UniqueFd closed_;
};

Monitor::Monitor(std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<const config::ApplicationConfig> cfg,
                 std::shared_ptr<const metrics::Metrics> metrics,
                 std::function<std::int64_t()> activeConnSize)
    : logger_(std::move(logger)),
      cfg_(std::move(cfg)),
      metrics_(std::move(metrics)),
      activeConnSize_(std::move(activeConnSize)),
      http_(std::make_unique<Http>()) {
  addRoutes();
  thread_ = std::thread([this] { run(); });
}

Monitor::~Monitor() { Stop(); }

void Monitor::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    http_->Close();
  }
  stopRequested_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Monitor::addRoutes() {
  route(*http_, "/server-status", [this](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    if (!fromLoopback(req)) return;
    answerJSON(res, stats_.Sample().dump(wantsIndentation(req) ? 2 : -1));
  });
  route(*http_, "/server-connection", [this](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    if (!fromLoopback(req)) return;
    nlohmann::ordered_json body;
    body["active_conn_size"] = activeConnSize_();
    answerJSON(res, body.dump());
  });
  // Refused scrapes get 403, so that a scrape from a network left out shows up as a failing
  // target instead of one without metrics.
  http_->Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
    if (!mayScrape(req, cfg_->MonitorAllow)) {
      res.status = 403;
      return;
    }
    res.status = 200;
    res.set_content(metrics_->Scrape(), metrics::kScrapeContentType);
  });
  // httplib starts a thread per core by default (at least eight).
  http_->new_task_queue = [] { return new httplib::ThreadPool(kMonitorWorkers); };
  // A kept-alive connection holds a worker, and a stop waits for it: it gets one idle second.
  http_->set_keep_alive_timeout(1);
}

void Monitor::run() {
  // Its workers, started from here, take the name too: they show up together in the thread list.
  ::pthread_setname_np(::pthread_self(), "monitor");
  const int port = static_cast<int>(cfg_->MonitorPort);
  {
    std::unique_lock lock(mu_);
    while (!stopping_ && !listener::isTCPPortAvailable(port)) {
      logger_->Infof("Monitoring server port {} is already listened, so wait {}", port,
                     util::FormatDuration(kPortWaitStep));
      stopRequested_.wait_for(lock, kPortWaitStep, [this] { return stopping_; });
    }
    if (stopping_) return;
    logger_->Infof("Start monitoring server on port: {}", port);
    http_->set_address_family(AF_INET6);
    if (!http_->bind_to_port("::", port)) {
      const int err = errno;
      logger_->Errorf("Failed to serve monitoring server - {}",
                      util::Error::Errno("listen tcp :" + std::to_string(port), err).what());
      return;
    }
  }
  http_->listen_after_bind();
  std::lock_guard lock(mu_);
  if (stopping_) {
    logger_->Infof("Stopped monitoring server on port: {}", port);
  } else {
    http_->Forget();
    logger_->Error("Failed to serve monitoring server - http: Server closed");
  }
}

}  // namespace taskoro::sshd::monitor
