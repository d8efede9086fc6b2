#include "common/net.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <thread>

namespace common {

namespace {
using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
using boost::system::error_code;

// The context with the guard that keeps run() from returning while no I/O is pending. One object,
// reached through the pointer below, so the leak checker sees it as live.
struct NetRuntime {
  boost::asio::io_context context{kNetThreads};
  WorkGuard guard{context.get_executor()};
};

error_code LastError() { return error_code(errno, boost::system::system_category()); }

// A new TCP socket descriptor with close-on-exec set by the kernel at creation.
int NewSocket(const boost::asio::ip::tcp& protocol, error_code& ec) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  ec = fd < 0 ? LastError() : error_code();
  return fd;
}
}  // namespace

boost::asio::io_context& NetContext() {
  // Never destroyed: its threads run until the process ends.
  static NetRuntime* runtime = [] {
    auto* r = new NetRuntime();
    for (int i = 0; i < kNetThreads; ++i) std::thread([r] { r->context.run(); }).detach();
    return r;
  }();
  return runtime->context;
}

error_code OpenCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol) {
  error_code ec;
  int fd = NewSocket(protocol, ec);
  if (ec) return ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // Accepts are attempted only when the socket is readable, but the connection may be gone by
  // then: a blocking accept would then hold a network thread.
  acceptor.non_blocking(true, ec);
  return ec;
}

error_code OpenCloseOnExec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol) {
  error_code ec;
  int fd = NewSocket(protocol, ec);
  if (ec) return ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

error_code AcceptCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& socket) {
  int fd;
  do {
    fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EWOULDBLOCK ? error_code(boost::asio::error::would_block) : LastError();
  error_code ec;
  auto local = acceptor.local_endpoint(ec);
  if (!ec) socket.assign(local.protocol(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

bool IsCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace common
