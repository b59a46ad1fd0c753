#include "housekeeping.hpp"

#include <cstdio>
#include <exception>

namespace tavo {

Housekeeping::Housekeeping(Service& service, std::chrono::milliseconds every)
    : service_(service), every_(every), thread_([this] { run(); }) {}

Housekeeping::~Housekeeping() {
  stop();
  thread_.join();
}

void Housekeeping::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void Housekeeping::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    // What is pruned is never needed again, so a failure only waits for the next round.
    try {
      service_.prune();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tavo-sync: pruning failed: %s\n", e.what());
    }
    lock.lock();
    cv_.wait_for(lock, every_, [this] { return stop_; });
  }
}

}  // namespace tavo
