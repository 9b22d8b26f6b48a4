#include "sshd/transport/engine.hpp"

#include <signal.h>

#include <future>
#include <thread>
#include <unordered_map>

#include "sshd/transport/loop_connection.hpp"

namespace taskoro::sshd::transport {
namespace {

// Loops run libssh's key exchanges and authentication: more than a worker's small needs.
constexpr std::size_t kLoopStack = 1024 * 1024;

}  // namespace

struct Engine::Loop {
  std::unique_ptr<runtime::EventLoop> loop;
  runtime::Thread thread;
  // On the loop only: the connections it owns, and the children it drains for channels gone.
  std::unordered_map<LoopConnection*, std::shared_ptr<LoopConnection>> conns;
  Orphanage orphans;

  // Runs `fn` on every connection of the loop; they may end (and leave `conns`) meanwhile.
  template <class Fn>
  void forEach(Fn fn) {
    auto all = conns;
    for (auto& [ptr, conn] : all) fn(*conn);
  }
};

Result<std::unique_ptr<Engine>> Engine::Start(Options options) {
  unsigned count = options.Loops;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Engine> engine(new Engine(options));
  for (unsigned i = 0; i < count; ++i) {
    auto l = std::make_unique<Loop>();
    auto loop = runtime::EventLoop::New();
    if (!loop) return std::unexpected(loop.error());
    l->loop = std::move(*loop);
    auto thread = runtime::Thread::Start(
        [ev = l->loop.get()] {
          // Loops write into children's pipes: a reader that went away must fail the write
          // with EPIPE, not end the process.
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          ev->Run();
        },
        kLoopStack, "loop");
    if (!thread) return std::unexpected(thread.error());
    l->thread = std::move(*thread);
    engine->loops_.push_back(std::move(l));
  }
  return engine;
}

Engine::Engine(const Options& options)
    : workers_(options.Workers), loginWorkers_(options.LoginWorkers) {}

Engine::~Engine() { Stop(); }

Engine::Loop& Engine::pick() { return *loops_[next_++ % loops_.size()]; }

void Engine::Serve(int fd, const std::string& remoteAddr,
                   std::shared_ptr<const ServerConfig> config, const LoginBounds& bounds,
                   Established done) {
  auto socket = std::make_shared<util::UniqueFd>(fd);  // closes with a task that never ran
  auto& l = pick();
  (void)l.loop->Post([this, &l, socket, remoteAddr, config = std::move(config), bounds,
                      done = std::move(done)]() mutable {
    LoopConnection::Home home{*l.loop, workers_, loginWorkers_, l.orphans,
                              [&l](LoopConnection* gone) { l.conns.erase(gone); }};
    auto conn =
        std::make_shared<LoopConnection>(std::move(home), std::move(config), std::move(done));
    l.conns.emplace(conn.get(), conn);
    conn->Start(socket->Release(), remoteAddr, bounds);
    if (endLogins_) conn->EndLogin(ErrLoginCut());
  });
}

void Engine::EndLogins() {
  endLogins_ = true;
  for (auto& l : loops_) {
    (void)l->loop->Post(
        [&l = *l] { l.forEach([](LoopConnection& c) { c.EndLogin(ErrLoginCut()); }); });
  }
}

void Engine::Stop() {
  if (stopped_.exchange(true)) return;
  for (auto& l : loops_) {
    std::promise<void> closed;
    auto done = closed.get_future();
    if (l->loop->Post([&l = *l, &closed] {
          l.forEach([](LoopConnection& c) { c.Close(); });
          closed.set_value();
        })) {
      done.wait();
    }
  }
  for (auto& l : loops_) {
    l->loop->Stop();
    l->thread.Join();
  }
  // Jobs may still post to the loops (and be refused); the loops outlive them.
  loginWorkers_.Stop();
  workers_.Stop();
  for (auto& l : loops_) {
    l->conns.clear();
    l->orphans = Orphanage();
  }
}

runtime::EventLoop::Id Engine::At(runtime::Clock::time_point when, runtime::WorkerPool::Job job) {
  return loops_.front()->loop->At(
      when, [this, job = std::move(job)]() mutable { (void)workers_.Submit(std::move(job)); });
}

void Engine::Cancel(runtime::EventLoop::Id timer) { loops_.front()->loop->Cancel(timer); }

}  // namespace taskoro::sshd::transport
