// One accepted connection: read a request, dispatch it, write the answer, and
// repeat while keep-alive holds. Malformed input gets 400/431/413/501 and a close.
#pragma once
#include "http/asio.hpp"

namespace tileproxy::http {

class Server;

awaitable<void> ServeConnection(const Server& server, TcpSocket socket);

// The same over any connected stream socket (TCP, or a local socket pair in
// tests and fuzzing); peer is the client address text the request log shows.
// Both on an io_context's own executor.
using LocalSocket = asio::basic_stream_socket<asio::local::stream_protocol, IoExecutor>;
template <typename Socket>
awaitable<void> ServeStream(const Server& server, Socket socket, std::string peer);

}  // namespace tileproxy::http
