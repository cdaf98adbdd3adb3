#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace velloran {

// A one-way stop request shared between the thread that asks and the worker that polls it.
// An empty pointer means the run cannot be cancelled.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline bool is_cancelled(const CancelFlag& flag)
{
    return flag && flag->load(std::memory_order_relaxed);
}

// Progress texts from a worker; the caller moves them to the interface thread.
using ProgressFn = std::function<void(const std::string&)>;

} // namespace velloran
