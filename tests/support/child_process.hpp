// Runs one of the project's programs as a child process for end-to-end tests: its standard streams are pipes,
// its output is collected by reader threads, and every wait is bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> env;  // extra NAME=VALUE entries, added to (and overriding) the test's environment
    std::string cwd;               // empty: the test's working directory
  };

  ChildProcess(const std::string& program, const std::vector<std::string>& args, Options options = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> env_map;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env_map[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& kv : options.env) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) env_map[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    std::vector<std::string> env_s;
    for (auto& [k, v] : env_map) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_fd_ = in[1];
    out_reader_ = std::thread([this, fd = out[0]] { pump(fd, stdout_); });
    err_reader_ = std::thread([this, fd = err[0]] { pump(fd, stderr_); });
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
    close_stdin();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void write_stdin(const std::string& text) {
    if (stdin_fd_ < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }

  void signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // The exit status (or 128 + signal), once the child has ended within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status_) {
      // The readers end once the child's pipes close; join so the output is complete.
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
    }
    return status_;
  }

  std::string out() const { return snapshot(stdout_); }
  std::string err() const { return snapshot(stderr_); }

  // Waits until standard error (or output) holds `needle`; true when it does within the limit.
  bool wait_for_err(const std::string& needle, std::chrono::milliseconds limit) { return wait_for(stderr_, needle, limit); }
  bool wait_for_out(const std::string& needle, std::chrono::milliseconds limit) { return wait_for(stdout_, needle, limit); }
  // The same, looking only at what was written from byte `from` on (an earlier size of out() or err()).
  bool wait_for_err(const std::string& needle, std::chrono::milliseconds limit, std::size_t from) {
    return wait_for(stderr_, needle, limit, from);
  }
  bool wait_for_out(const std::string& needle, std::chrono::milliseconds limit, std::size_t from) {
    return wait_for(stdout_, needle, limit, from);
  }
  // Waits until standard error holds `needle` at least `count` times.
  bool wait_for_err_count(const std::string& needle, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(stderr_.mu);
    return stderr_.cv.wait_for(lock, limit, [&] { return occurrences(stderr_.text, needle) >= count; });
  }
  std::size_t count_in_err(const std::string& needle) const {
    std::lock_guard lock(stderr_.mu);
    return occurrences(stderr_.text, needle);
  }

 private:
  struct Buffer {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::string text;
  };

  static void pump(int fd, Buffer& buf) {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      std::lock_guard lock(buf.mu);
      buf.text.append(chunk, static_cast<std::size_t>(n));
      buf.cv.notify_all();
    }
    ::close(fd);
  }
  static std::string snapshot(const Buffer& buf) {
    std::lock_guard lock(buf.mu);
    return buf.text;
  }
  static bool wait_for(Buffer& buf, const std::string& needle, std::chrono::milliseconds limit,
                       std::size_t from = 0) {
    std::unique_lock lock(buf.mu);
    return buf.cv.wait_for(lock, limit, [&] {
      return buf.text.size() >= from && buf.text.find(needle, from) != std::string::npos;
    });
  }
  static std::size_t occurrences(const std::string& text, const std::string& needle) {
    if (needle.empty()) return 0;
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  Buffer stdout_, stderr_;
  std::thread out_reader_, err_reader_;
};

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                       "/quillet-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace test_support
