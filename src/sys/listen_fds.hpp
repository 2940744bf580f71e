// Sockets handed over by a service manager (systemd's socket activation,
// sd_listen_fds(3)): LISTEN_PID names the process they are for, LISTEN_FDS how
// many descriptors it was given from 3 on. The three variables of the protocol
// are removed from the environment once read, so no program started later
// takes them for its own.
#pragma once
#include <optional>
#include <string>

namespace tileproxy::sys {

inline constexpr int kListenFdsStart = 3;

// The one listening TCP socket handed over to this process, made close-on-exec:
// its descriptor in fd, or -1 when nothing is handed over here (no LISTEN_PID,
// another process's, or LISTEN_FDS "0"). An error text when what was handed
// over can't be served on: LISTEN_FDS not a number, more than one descriptor,
// or descriptor 3 no listening TCP socket.
std::optional<std::string> TakeListeningSocket(int& fd);

// The same for the variables' texts (nullptr: unset) and the caller's process id;
// the environment is left alone.
std::optional<std::string> ListeningSocketFrom(const char* listenPid, const char* listenFds, long pid, int& fd);

// The local port of a listening socket, 0 when it has none.
unsigned LocalPort(int fd);

}  // namespace tileproxy::sys
