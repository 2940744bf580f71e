/*
 * Decides whether descriptor 3 was handed to this process, and has the kernel confirm what it is
 * before accepting it. TakeListeningSocket supplies the environment and process id to
 * ListeningSocketFrom, which sets fd to 3 only once its checks pass. A null result alone doesn't
 * mean a socket was found: callers must look at fd too.
 */
#include "sys/listen_fds.hpp"

#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tileproxy::sys {
namespace {

// The whole text must be consumed: "3x" stops at the x and fails, as do "+3", " 3" and a number
// too large for long.
bool decimal(const char* text, long& out) {
  std::string_view t(text);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size() && !t.empty() && out >= 0;
}

// A failed query gives -1, which matches none of the values listeningTcp compares with.
int socketOption(int fd, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, name, &value, &len) == 0 ? value : -1;
}

// SO_ACCEPTCONN is 1 only after listen(), so a merely bound or a connected socket is refused.
bool listeningTcp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int domain = socketOption(fd, SO_DOMAIN);
  return (domain == AF_INET || domain == AF_INET6) && socketOption(fd, SO_TYPE) == SOCK_STREAM &&
         socketOption(fd, SO_PROTOCOL) == IPPROTO_TCP && socketOption(fd, SO_ACCEPTCONN) == 1;
}

}  // namespace

std::optional<std::string> ListeningSocketFrom(const char* listenPid, const char* listenFds, long pid, int& fd) {
  fd = -1;
  long forPid = 0;
  // A malformed LISTEN_PID counts as not ours rather than as an error.
  if (!listenPid || !decimal(listenPid, forPid) || forPid != pid || !listenFds) return std::nullopt;
  long count = 0;
  if (!decimal(listenFds, count))
    return "LISTEN_FDS must be the number of descriptors handed over, not \"" + std::string(listenFds) + "\"";
  if (count == 0) return std::nullopt;
  if (count > 1)
    return "LISTEN_FDS: " + std::to_string(count) +
           " descriptors handed over; tileproxy serves on one listening TCP socket (descriptor 3)";
  if (!listeningTcp(kListenFdsStart)) return std::string("LISTEN_FDS: descriptor 3 is not a listening TCP socket");
  ::fcntl(kListenFdsStart, F_SETFD, FD_CLOEXEC);
  fd = kListenFdsStart;
  return std::nullopt;
}

std::optional<std::string> TakeListeningSocket(int& fd) {
  auto err = ListeningSocketFrom(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), static_cast<long>(::getpid()), fd);
  // Only after the call above: getenv's pointers lead into the environment, while err owns its
  // text.
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
  return err;
}

unsigned LocalPort(int fd) {
  sockaddr_storage at{};
  socklen_t len = sizeof at;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) return 0;
  // The kernel gives the port in network byte order.
  if (at.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&at)->sin_port);
  if (at.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&at)->sin6_port);
  return 0;
}

}  // namespace tileproxy::sys
