// Small helpers over Boost.Asio shared by the server's tasks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamsel {

namespace asio = boost::asio;

// Runs `work` on the blocking pool and resumes the calling coroutine on its
// own executor with the result. Exceptions from `work` propagate.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(asio::thread_pool& pool, Work work) {
  using Value = std::invoke_result_t<Work&>;
  if constexpr (std::is_void_v<Value>) {
    co_await asio::co_spawn(pool.get_executor(), [&work]() -> asio::awaitable<void> { work(); co_return; },
                            asio::use_awaitable);
  } else {
    // Through optional: co_spawn hands its value over by default construction
    // first, which results and handles do not offer.
    auto value = co_await asio::co_spawn(
        pool.get_executor(), [&work]() -> asio::awaitable<std::optional<Value>> { co_return work(); },
        asio::use_awaitable);
    co_return std::move(*value);
  }
}

// A one-shot event. fire() may be called from any thread, any number of
// times; wait() must be awaited by a coroutine running on `strand`, which
// owns the timer. A wait that starts after the event fired completes at
// once, so no wake-up is lost.
class AsyncEvent {
 public:
  explicit AsyncEvent(asio::strand<asio::any_io_executor> strand)
      : state_(std::make_shared<State>(strand)) {}

  void fire() const {
    asio::post(state_->strand, [state = state_] {
      state->fired = true;
      state->timer.expires_at(asio::steady_timer::time_point::min());  // completes current and future waits
    });
  }

  asio::awaitable<void> wait() const {
    auto state = state_;
    while (!state->fired) {
      boost::system::error_code ignored;
      co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

 private:
  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(s), timer(s, asio::steady_timer::time_point::max()) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;  // touched only on `strand`
    bool fired = false;        // touched only on `strand`
  };
  std::shared_ptr<State> state_;
};

}  // namespace tamsel
