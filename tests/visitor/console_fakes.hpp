// A scripted console: lines the test feeds in, everything written collected, and a listener spawner that binds
// nothing but records what runs.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "peer/visitor_console_io.hpp"
#include "peer/visitor_mappings.hpp"
#include "peer/visitor_tcp_mapping.hpp"
#include "visitor/fake_host.hpp"

namespace visitor_test {

namespace peer = quillet::peer;

class ScriptedInput final : public peer::ConsoleInput {
 public:
  void feed(std::string line) { lines_.push(std::move(line)); }
  void end() { lines_.close(); }
  asio::awaitable<Result<std::optional<std::string>>> read_line() override {
    auto l = co_await lines_.pop();
    if (!l) co_return std::optional<std::string>{};
    if (*l == "<read error>") co_return Error("读取标准输入失败", Error("Input/output error"));
    co_return std::optional<std::string>(std::move(*l));
  }
  peer::EchoGuard hide_echo() override {
    ++hidden;
    return peer::EchoGuard([this] { ++restored; });
  }
  std::atomic<int> hidden{0};
  std::atomic<int> restored{0};

 private:
  AsyncQueue<std::string> lines_;
};

class CapturedOutput final : public peer::ConsoleOutput {
 public:
  asio::awaitable<Result<void>> write(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (fail_writes) co_return Error("Broken pipe");
    text_ += text;
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Everything written since the last call.
  std::string take() {
    std::lock_guard lock(mu_);
    std::string out = text_.substr(taken_);
    taken_ = text_.size();
    return out;
  }
  std::atomic<bool> fail_writes{false};

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::size_t taken_ = 0;
};

// Listener tasks that bind nothing: each waits for its stop and records its start and its end.
class RecordingSpawner {
 public:
  peer::MappingSpawner spawner() {
    return [this](const peer::LocalMapping& m, const quillet::connections::VisitorSession& session,
                  const quillet::connections::UdpSessionTable&, quillet::util::WatchReceiver<bool> stop) {
      const std::string key = name(m);
      record("start " + key);
      return quillet::util::AbortableTask::spawn(session.executor(), run(this, key, std::move(stop)));
    };
  }
  static std::string name(const peer::LocalMapping& m) {
    return (m.kind == peer::MappingKind::Tcp ? "tcp:" : "udp:") + std::to_string(m.local_port) + "->" +
           std::to_string(m.target_port);
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::set<std::string> running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  struct EndMark {
    RecordingSpawner* owner;
    std::string key;
    ~EndMark() { owner->record("end " + key); }
  };
  static asio::awaitable<void> run(RecordingSpawner* self, std::string key, quillet::util::WatchReceiver<bool> stop) {
    EndMark mark{self, key};
    co_await peer::wait_mapping_stop(stop);
    // Like a listener busy with a packet when the stop comes: it only ends by the abort.
    quillet::util::Notify never;
    co_await never.notified();
  }
  void record(std::string e) {
    std::lock_guard lock(mu_);
    if (e.starts_with("start ")) running_.insert(e.substr(6));
    if (e.starts_with("end ")) running_.erase(e.substr(4));
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::set<std::string> running_;
};

}  // namespace visitor_test
