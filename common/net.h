// The process-wide network context: one Boost.Asio io_context run by kNetThreads threads, shared
// by every server and client of a program. Started on first use and never stopped.
// Completion handlers run on these threads: they must not block (hand blocking work to spawn).
// Also the socket calls that keep descriptors out of started programs (close-on-exec).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace common {

inline constexpr int kNetThreads = 2;

boost::asio::io_context& NetContext();

// Asio opens and accepts sockets without close-on-exec, so every program the process starts
// would inherit them (a listener inherited by a child keeps its port taken after we exit). These
// open and accept with the flag set atomically, so a program started by another thread at the
// same moment cannot inherit the descriptor either. Any thread; the acceptor's own executor
// must not run concurrently on it.

// Opens `acceptor` for `protocol`, close-on-exec and non-blocking (ready for AcceptCloseOnExec).
boost::system::error_code OpenCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor,
                                          const boost::asio::ip::tcp& protocol);
// Opens a client socket for `protocol`, close-on-exec; connect it as usual afterwards.
boost::system::error_code OpenCloseOnExec(boost::asio::ip::tcp::socket& socket,
                                          const boost::asio::ip::tcp& protocol);
// Accepts one pending connection into `socket` (closed on entry) without waiting: would_block
// when none is pending. `acceptor` must have been opened by OpenCloseOnExec.
boost::system::error_code AcceptCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor,
                                            boost::asio::ip::tcp::socket& socket);

// True when `fd` is marked close-on-exec. For tests and diagnostics.
bool IsCloseOnExec(int fd);

}  // namespace common
