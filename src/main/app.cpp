#include "main/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "main/cli.hpp"
#include "main/roles.hpp"
#include "util/io_executor.hpp"
#include "util/log.hpp"
#include "util/os_file.hpp"

namespace quillet::main {

namespace asio = boost::asio;

void init_logging() { log::init_from_environment(); }

asio::awaitable<util::Result<void>> async_main(std::vector<std::string> args) {
  init_logging();
  Cli cli = parse_cli_or_exit(args);
  if (auto* host = std::get_if<HostArgs>(&cli.role)) co_return co_await start_host(*host);
  co_return co_await start_visitor(std::get<VisitorArgs>(cli.role));
}

void write_error_report(const util::Error& error, std::FILE* stream) {
  const std::string report = error.report();
  // Past stdio, which gives up on EAGAIN: standard error may be a descriptor another program made non-blocking.
  (void)std::fflush(stream);
  (void)util::write_all_fd(fileno(stream), report);
}

namespace {

// An io_context whose pending work can be dropped without destroying it.
class Context : public asio::io_context {
 public:
  using asio::io_context::io_context;
  using asio::io_context::shutdown;
};

// The run time: the main thread runs the main task on an io_context of its own, and each worker thread runs one of
// its own; new work is placed over them by the util::WorkerPlacement handed to all of them (the endpoints bound on
// the main one find it there). One io_context shared by all threads hands its reactor to another thread at each I/O
// event and lets every step of a forwarded packet wake one more thread.
struct Runtime {
  Context main{1};
  std::vector<std::unique_ptr<Context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::optional<util::WorkerPlacement> placement;
  std::vector<std::thread> workers;
  bool stopped = false;

  explicit Runtime(unsigned worker_count) {
    try {
      std::vector<util::IoExecutor> executors;
      for (unsigned i = 0; i < worker_count; ++i) {
        contexts.push_back(std::make_unique<Context>(1));
        keep_running.push_back(asio::make_work_guard(*contexts.back()));
        executors.push_back(contexts.back()->get_executor());
      }
      placement.emplace(main, std::move(executors));
      workers.reserve(worker_count);
      for (auto& context : contexts) workers.emplace_back([c = context.get()] { c->run(); });
    } catch (...) {
      shut_down();
      throw;
    }
  }

  // Stops every task where it stands.
  void shut_down() {
    if (stopped) return;
    stopped = true;
    keep_running.clear();
    main.stop();
    for (auto& context : contexts) context->stop();
    for (auto& worker : workers) {
      if (worker.joinable()) worker.join();
    }
    workers.clear();
    placement.reset();
    // A task's frame on one context may hold objects of another (a socket, a strand, a timer): every context drops
    // its pending work before any of them goes away.
    main.shutdown();
    for (auto& context : contexts) context->shutdown();
  }

  ~Runtime() { shut_down(); }
};

unsigned default_worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

int run_process(std::vector<std::string> args) {
#ifndef _WIN32
  // A peer or a reader that goes away must surface as a write error on that one stream, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::optional<Runtime> runtime;
  try {
    runtime.emplace(default_worker_count());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  std::optional<util::Result<void>> outcome;
  asio::co_spawn(runtime->main, async_main(std::move(args)), [&](std::exception_ptr failure, util::Result<void> result) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        result = util::Error(e.what());
      } catch (...) {
        result = util::Error("unknown exception");
      }
    }
    outcome.emplace(std::move(result));
    runtime->main.stop();
  });
  runtime->main.run();
  runtime->shut_down();
  runtime.reset();

  if (!outcome.has_value()) return 1;  // the run time stopped before the main task ended
  if (!outcome->ok()) {
    write_error_report(outcome->error(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace quillet::main
