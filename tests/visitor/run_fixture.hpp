// A whole visitor run against the in-memory host, with a scripted console and a credentials file in a temporary
// directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "client_config/client_config.hpp"
#include "peer/visitor_command.hpp"
#include "peer/visitor_console.hpp"
#include "peer/visitor_run.hpp"
#include "util/task.hpp"
#include "util/timeout.hpp"
#include "visitor/console_fakes.hpp"
#include "visitor/fake_host.hpp"
#include "visitor/test_support.hpp"

namespace visitor_test {

namespace fs = std::filesystem;
using quillet::protocol::ServiceCredential;
using quillet::protocol::ServiceProtocol;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("quillet-visitor-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class RunFixture : public ::testing::Test {
 protected:
  LogCapture logs;
  RecordingSpawner recorder;
  TempDir dir;
  asio::io_context io;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>(io.get_executor(), host, visitor_id(), host_id());
  std::shared_ptr<ScriptedInput> input = std::make_shared<ScriptedInput>();
  std::shared_ptr<CapturedOutput> output = std::make_shared<CapturedOutput>();
  std::optional<quillet::util::Result<void>> result;
  quillet::util::AbortableTask task;
  bool real_listeners = false;

  RunFixture() {
    host->set_services({{service("web", ServiceProtocol::Tcp, 8080, 18080), std::nullopt},
                        {service("db", ServiceProtocol::Tcp, 5432, 15432, true), std::string("secret")},
                        {service("game", ServiceProtocol::Both, 27015, 27015), std::nullopt},
                        {service("dns", ServiceProtocol::Udp, 53, 18080), std::nullopt}});
  }
  ~RunFixture() override { task.abort(); }

  fs::path credentials_path() const { return dir.path() / ".vesk_p2p" / "credentials.toml"; }

  peer::VisitorRunOptions options(bool cli) {
    peer::VisitorRunOptions o;
    o.invite = quillet::config::ShareInvite{host_id(), relay_url()};
    o.client_config_path = credentials_path();
    o.cli = cli;
    return o;
  }

  void start(peer::VisitorRunOptions o) {
    peer::VisitorRunEnvironment env;
    env.dialer = dialer;
    env.input = [in = input] { return in; };
    env.output = output;
    // Reconnect pauses are short here, whatever the back-off asks for.
    env.reconnect_sleep = [](std::chrono::seconds) { return quillet::util::sleep_for(std::chrono::milliseconds(10)); };
    if (!real_listeners) env.spawner = recorder.spawner();
    task = quillet::util::AbortableTask::spawn(
        io.get_executor(), [this, env = std::move(env), o = std::move(o)]() mutable -> asio::awaitable<void> {
          result = co_await peer::run_visitor_with(std::move(env), std::move(o));
        });
  }

  bool finished() { return run_until(io, [&] { return task.is_finished(); }); }

  // Waits for the console's first prompt and returns what came before it.
  std::string console_start() {
    EXPECT_TRUE(run_until(io, [&] { return output->text().ends_with(peer::VISITOR_PROMPT) || task.is_finished(); }));
    std::string out = output->take();
    if (out.ends_with(peer::VISITOR_PROMPT)) out.resize(out.size() - peer::VISITOR_PROMPT.size());
    return out;
  }

  // Types a line and returns what the console wrote up to its next prompt (or up to its end).
  // `until` names another end to wait for, such as a password prompt's ": ".
  std::string command(const std::string& line, std::string_view until = peer::VISITOR_PROMPT) {
    const std::size_t before = output->text().size();
    input->feed(line + "\n");
    EXPECT_TRUE(run_until(io, [&] {
      const std::string text = output->text();
      return (text.size() > before && (text.ends_with(peer::VISITOR_PROMPT) || text.ends_with(until))) ||
             task.is_finished();
    })) << line;
    std::string out = output->take();
    if (out.ends_with(peer::VISITOR_PROMPT)) out.resize(out.size() - peer::VISITOR_PROMPT.size());
    return out;
  }

  quillet::client_config::ClientConfig saved() {
    auto c = quillet::client_config::load_client_config(credentials_path());
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : quillet::client_config::ClientConfig{};
  }

};

inline std::string help_text() { return std::string(quillet::peer::VISITOR_HELP_TEXT); }

}  // namespace visitor_test
