// The event loops that serve HTTP connections: one io_context per thread,
// each run by that thread alone. A connection lives on one loop for its whole
// life, so its handlers never need a strand, never hop to another thread and
// never contend for a scheduler shared with other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tamsel {

class IoLoops {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // `count` loops (at least one), not yet running.
  explicit IoLoops(std::size_t count);
  ~IoLoops();  // stops and joins

  IoLoops(const IoLoops&) = delete;
  IoLoops& operator=(const IoLoops&) = delete;

  // The loop for the next connection, round robin. Thread-safe.
  Executor next();

  // Starts one thread per loop; they run until stop().
  void start();
  // Lets every loop finish what it has (a closed connection's last
  // handlers) and joins the threads; a loop still busy after 5 s is stopped
  // with its work dropped.
  void stop();

 private:
  struct Loop {
    boost::asio::io_context context{1};  // one thread runs it
    boost::asio::executor_work_guard<Executor> keep_running{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};  // relaxed: only spreads connections
};

inline IoLoops::IoLoops(std::size_t count) {
  if (count == 0) count = 1;
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
}

inline IoLoops::~IoLoops() { stop(); }

inline IoLoops::Executor IoLoops::next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context.get_executor();
}

inline void IoLoops::start() {
  for (auto& loop : loops_) {
    if (!loop->thread.joinable()) loop->thread = std::thread([&context = loop->context] { context.run(); });
  }
}

inline void IoLoops::stop() {
  for (auto& loop : loops_) loop->keep_running.reset();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& loop : loops_) {
    if (!loop->thread.joinable()) continue;
    while (!loop->context.stopped() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    loop->context.stop();
    loop->thread.join();
  }
}

}  // namespace tamsel
