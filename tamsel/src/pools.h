// The thread pools for work that may block, one per kind of work (see the
// design comment in main.cpp for which work runs where and why).
#pragma once

#include <boost/asio/thread_pool.hpp>

#include "app_api/http.h"

namespace tamsel {

// Store writes, SDK calls, the settings sync and folder listings each wait
// a few milliseconds on a disk or a lock and use almost no CPU, so many may
// wait at once: enough threads that a few slow ones never starve the
// console's 2-second settings poll.
inline constexpr int kBlockingThreads = 16;
// ffmpeg runs are CPU-heavy and may take seconds: two at a time, the rest
// queue in the pool without holding a thread of any other pool.
inline constexpr int kThumbnailThreads = 2;

struct WorkPools {
  boost::asio::thread_pool blocking{kBlockingThreads};
  boost::asio::thread_pool thumbnails{kThumbnailThreads};

  boost::asio::thread_pool& operator[](app_api::WorkPool pool) {
    return pool == app_api::WorkPool::kThumbnails ? thumbnails : blocking;
  }
  // Waits for the work already queued, then for the threads.
  void join() {
    thumbnails.join();
    blocking.join();
  }
};

}  // namespace tamsel
