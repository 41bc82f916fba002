// The client exchange of tcp_exchange.hpp without blocking a thread: a coroutine on an Asio
// executor. Connect, send the request, half-close, then read until the peer closes (at most
// `max_bytes`), all before `timeout` from the call. Failures throw the same TcpError kinds as
// tcp_exchange: a refused connection, a time-out and a reset are told apart.
//
// Run it on a strand (or a context with one thread): its time-out closes the socket from a
// timer's handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "tcp_exchange.hpp"

namespace quillmere {

boost::asio::awaitable<std::string> async_tcp_exchange(std::string host, int port, std::string request,
                                                       std::chrono::milliseconds timeout,
                                                       size_t max_bytes = 64 * 1024);

}  // namespace quillmere
