#pragma once
// The service's housekeeping schedule: Service::prune now and every ten minutes, on a thread of
// its own, until stopped.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service.hpp"

namespace tavo {

class Housekeeping {
 public:
  explicit Housekeeping(Service& service,
                        std::chrono::milliseconds every = std::chrono::minutes(10));
  ~Housekeeping();  // stops, and waits for a round under way
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

  // No round starts after this; returns at once (SIGTERM's drain calls it).
  void stop();

 private:
  void run();

  Service& service_;
  std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once everything above is in place
};

}  // namespace tavo
