// The process-wide network context: one Boost.Asio io_context run by kNetThreads threads, shared
// by every server and client of a program. Started on first use and never stopped.
// Completion handlers run on these threads: they must not block (hand blocking work to spawn).
#pragma once

#include <boost/asio/io_context.hpp>

namespace common {

inline constexpr int kNetThreads = 2;

boost::asio::io_context& NetContext();

}  // namespace common
