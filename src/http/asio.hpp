// The one way this project includes Asio and Beast. Boost 1.74's awaitable.hpp
// uses std::exchange without including <utility>, which GCC 12 no longer pulls in.
#pragma once
#include <utility>

// Boost 1.74 only looks for clang's experimental coroutines; with libstdc++ the
// standard ones are there, so say so (lets clang builds, the fuzzers among them, work).
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tileproxy {
namespace asio = boost::asio;
namespace beast = boost::beast;
template <typename T = void>
using awaitable = boost::asio::awaitable<T>;
// The executor of the threads' event loops, named concretely on the request
// path: a type-erased executor costs an indirect call and a copy per operation.
using IoExecutor = boost::asio::io_context::executor_type;
using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, IoExecutor>;
}  // namespace tileproxy
