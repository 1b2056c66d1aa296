// The process's life: the run time, the asynchronous main and the final report.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace quillet::main {

// Process-wide logging from the environment; called once, before anything else.
void init_logging();

// Logging, the command line (which may end the process for help or a usage error), then the chosen role, whose
// result is returned unchanged. `args` is the whole command line, program name first.
boost::asio::awaitable<util::Result<void>> async_main(std::vector<std::string> args);

// Builds the multi-threaded run time, runs async_main as the main task to completion, shuts the run time down and
// turns the outcome into the exit status (0, or 1 after the report on standard error; 101 when the run time cannot
// be built).
int run_process(std::vector<std::string> args);

// Writes the final error report; a failure to write is ignored.
void write_error_report(const util::Error& error, std::FILE* stream);

}  // namespace quillet::main
