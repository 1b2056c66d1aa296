// The host console: reads command lines, executes them against the running host and its configuration file, and
// writes the results. Edits write the file first, then change the running state, then evict visitors.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "config/host_config_edit.hpp"
#include "peer/host_command.hpp"
#include "peer/host_console_io.hpp"
#include "peer/host_output.hpp"
#include "peer/host_state.hpp"
#include "util/error.hpp"

namespace quillet::peer {

// Where the console reads and writes: standard input and output unless a test says otherwise.
struct ConsoleFds {
  int input = 0;
  int output = 1;
};

// Executes console commands. Keeps no state between commands: each reads the running state afresh.
class HostConsole {
 public:
  HostConsole(std::function<HostIdentityView()> identity, std::string relay_url, HostState state,
              std::filesystem::path config_path)
      : identity_(std::move(identity)), relay_url_(std::move(relay_url)), state_(std::move(state)),
        config_path_(std::move(config_path)) {}

  // The output text of one command (never `Quit`), or its error.
  util::Result<std::string> execute(const HostCommand& command) const;

  // The loop: help, then prompt, read, execute and write until `quit` or the end of input.
  boost::asio::awaitable<util::Result<void>> run(HostConsoleInput& input, HostConsoleOutput& output) const;

 private:
  util::Result<std::string> add(const HostCommand::Add& cmd) const;
  util::Result<std::string> remove(const HostCommand::Remove& cmd) const;
  util::Result<std::string> kick(const HostCommand::Kick& cmd) const;
  enum class AccessEdit { Allow, Unallow, Block, Unblock };
  util::Result<std::string> edit_access(AccessEdit edit, const vesk::EndpointId& visitor) const;
  config::EditedLists running_lists() const;
  util::Result<void> write_services(const HostServiceList& services) const;
  std::string path_text() const { return config_path_.string(); }

  std::function<HostIdentityView()> identity_;
  std::string relay_url_;
  HostState state_;
  std::filesystem::path config_path_;
};

boost::asio::awaitable<util::Result<void>> run_host_console(HostConsole console, ConsoleFds fds);

// The console of a running host; `endpoint` is read only for the status text.
template <class Endpoint>
boost::asio::awaitable<util::Result<void>> run_host_cli(std::shared_ptr<Endpoint> endpoint, std::string relay_url,
                                                        HostState state, std::filesystem::path config_path,
                                                        ConsoleFds fds = {}) {
  HostConsole console([endpoint] { return HostIdentityView{endpoint->id(), endpoint->relay_status()}; },
                      std::move(relay_url), std::move(state), std::move(config_path));
  co_return co_await run_host_console(std::move(console), fds);
}

}  // namespace quillet::peer
