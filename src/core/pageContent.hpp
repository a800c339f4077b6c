// The page as the renderers show it: the index page held in memory, the
// served folder and the default response headers. Written by start-up on
// the application's thread, read by the loop, which may run on another.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/sharedTypes.hpp"

namespace tilvane {

class PageContent {
 public:
  PageContent() : index_(std::make_shared<const std::string>()) {}

  // The index page's text, "" when it is served from disk.
  std::shared_ptr<const std::string> index() const {
    std::lock_guard lock(mutex_);
    return index_;
  }
  void setIndex(std::string text) {
    auto held = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(mutex_);
    index_ = std::move(held);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> index_;
};

}  // namespace tilvane
