#include "util/console_stream.hpp"

#include <condition_variable>
#include <deque>
#include <span>
#include <thread>
#include <utility>

#include "util/notify.hpp"
#include "util/os_file.hpp"
#include "util/thread_annotations.hpp"

namespace quillet::util {

namespace asio = boost::asio;

// Shared between the reader and its thread; the thread reads only when a reader has asked for more.
struct ThreadedLineReader::State {
  Mutex mutex;
  std::condition_variable_any wanted;
  std::string pending GUARDED_BY(mutex);  // bytes read, not yet handed out
  bool request GUARDED_BY(mutex) = false;
  bool eof GUARDED_BY(mutex) = false;
  bool closing GUARDED_BY(mutex) = false;
  std::optional<std::string> err GUARDED_BY(mutex);
  Notify ready;
};

namespace {

void reader_thread(std::shared_ptr<ThreadedLineReader::State> state, int fd, std::size_t chunk_size) {
  std::string chunk(chunk_size, '\0');
  for (;;) {
    {
      Lock lock(state->mutex);
      while (!state->request && !state->closing) state->wanted.wait(lock);
      if (state->closing) return;
    }
    std::size_t n = 0;
    const std::error_code failed = read_some_fd(fd, std::span<char>(chunk), n);
    {
      Lock lock(state->mutex);
      state->request = false;
      if (failed) {
        state->err = failed.message();
      } else if (n > 0) {
        state->pending.append(chunk.data(), n);
      } else {
        state->eof = true;
      }
    }
    state->ready.notify_one();
    if (failed || n == 0) return;
  }
}

}  // namespace

ThreadedLineReader::ThreadedLineReader(int fd, std::size_t chunk) : fd_(fd), state_(std::make_shared<State>()) {
  // Detached: a read of a terminal cannot be interrupted, and the thread ends on its own at the next input.
  std::thread(reader_thread, state_, fd, chunk).detach();
}

ThreadedLineReader::~ThreadedLineReader() {
  {
    Lock lock(state_->mutex);
    state_->closing = true;
  }
  state_->wanted.notify_all();
}

asio::awaitable<Result<std::optional<std::string>>> ThreadedLineReader::read_line() {
  std::shared_ptr<State> state = state_;
  for (;;) {
    {
      Lock lock(state->mutex);
      if (auto end = state->pending.find('\n'); end != std::string::npos) {
        std::string line = state->pending.substr(0, end + 1);
        state->pending.erase(0, end + 1);
        co_return std::optional<std::string>(std::move(line));
      }
      if (state->err) co_return Error(*state->err);
      if (state->eof) {
        if (state->pending.empty()) co_return std::optional<std::string>{};
        std::string last = std::move(state->pending);
        state->pending.clear();
        co_return std::optional<std::string>(std::move(last));
      }
      state->request = true;
    }
    state->wanted.notify_one();
    co_await state->ready.notified();
  }
}

struct ThreadedWriter::State {
  struct Job {
    std::string text;
    std::optional<std::error_code> outcome;  // guarded by State::mutex
    Notify done;
  };
  Mutex mutex;
  std::condition_variable_any wanted;
  std::deque<std::shared_ptr<Job>> jobs GUARDED_BY(mutex);
  bool closing GUARDED_BY(mutex) = false;
};

namespace {

void writer_thread(std::shared_ptr<ThreadedWriter::State> state, int fd) {
  for (;;) {
    std::shared_ptr<ThreadedWriter::State::Job> job;
    {
      Lock lock(state->mutex);
      while (state->jobs.empty() && !state->closing) state->wanted.wait(lock);
      if (state->jobs.empty()) return;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    const std::error_code written = write_all_fd(fd, job->text);
    {
      Lock lock(state->mutex);
      job->outcome = written;
    }
    job->done.notify_one();
  }
}

}  // namespace

ThreadedWriter::ThreadedWriter(int fd) : state_(std::make_shared<State>()) {
  // Detached for the same reason as the reader: a write to a stopped terminal cannot be interrupted.
  std::thread(writer_thread, state_, fd).detach();
}

ThreadedWriter::~ThreadedWriter() {
  {
    Lock lock(state_->mutex);
    state_->closing = true;
  }
  state_->wanted.notify_all();
}

asio::awaitable<Result<void>> ThreadedWriter::write(std::string_view text) {
  std::shared_ptr<State> state = state_;
  auto job = std::make_shared<State::Job>();
  job->text.assign(text);
  {
    Lock lock(state->mutex);
    state->jobs.push_back(job);
  }
  state->wanted.notify_one();
  co_await job->done.notified();
  std::error_code outcome;
  {
    Lock lock(state->mutex);
    outcome = job->outcome.value_or(std::error_code{});
  }
  if (outcome) co_return Error(outcome.message());
  co_return Result<void>{};
}

}  // namespace quillet::util
