#include "main/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <exception>
#include <optional>
#include <thread>
#include <variant>

#include "main/cli.hpp"
#include "main/roles.hpp"
#include "util/log.hpp"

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
  (void)std::fwrite(report.data(), 1, report.size(), stream);
  (void)std::fflush(stream);
}

namespace {

// The run time: one io_context shared by a pool of worker threads and the main thread.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running;
  std::vector<std::thread> workers;

  explicit Runtime(unsigned worker_count)
      : io(static_cast<int>(worker_count + 1)), keep_running(asio::make_work_guard(io)) {
    try {
      workers.reserve(worker_count);
      for (unsigned i = 0; i < worker_count; ++i) workers.emplace_back([this] { io.run(); });
    } catch (...) {
      shut_down();
      throw;
    }
  }

  // Stops every task where it stands; their frames are destroyed with the io_context.
  void shut_down() {
    keep_running.reset();
    io.stop();
    for (auto& worker : workers) {
      if (worker.joinable()) worker.join();
    }
    workers.clear();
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
  asio::co_spawn(runtime->io, async_main(std::move(args)), [&](std::exception_ptr failure, util::Result<void> result) {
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
    runtime->io.stop();
  });
  // The main thread works for the run time too until the main task has finished.
  runtime->io.run();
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
