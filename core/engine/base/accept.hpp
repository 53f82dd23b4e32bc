// Listeners that run out of descriptors: how they notice and what they do about it.
#pragma once

#include "engine/base/net.hpp"

namespace zv::engine {

// Accepting failed because the process or the system has no descriptor left.
[[nodiscard]] bool out_of_descriptors(const boost::system::error_code& ec);
// After such a failure: takes the waiting connection with a descriptor held in reserve and closes it,
// so its peer sees a refusal instead of waiting in the backlog, then pauses briefly so that open
// connections can finish before the listener tries again.
task<void> refuse_pending(tcp::acceptor& acceptor);

}  // namespace zv::engine
