#pragma once
// The run context that every long-running task receives.
#include <stop_token>

#include "log/log.h"

namespace quellbar {

// A run context: the stop token of the run and its logger.
struct Context {
  std::stop_token stop;
  Logger log;
};

}  // namespace quellbar
