// What /proc tells about a process and about the machine's IPv4 TCP sockets:
// the figures that wire tests assert on (threads, memory, open descriptors,
// socket states and unread bytes).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace wire {

// True in builds with address or thread sanitizers. Resident figures hold
// only without them: sanitizers give every thread shadow memory and keep a
// quarantine of freed blocks, whatever the server does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WIRE_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WIRE_SANITIZED_BUILD 1
#endif
#endif
#ifdef WIRE_SANITIZED_BUILD
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// A figure of /proc/PID/status, such as "Threads:" or "VmRSS:" (KiB), or -1
// when the process or the line is not there.
long StatusFigure(pid_t pid, std::string_view name);

// What each open descriptor of process `pid` refers to: "socket:[INODE]",
// "pipe:[INODE]", a path...
std::vector<std::string> DescriptorTargets(pid_t pid);

// The open descriptors of process `pid` that are sockets.
int OpenSockets(pid_t pid);

// One row of /proc/net/tcp.
struct TcpSocket {
  std::string local_address;  // hexadecimal as the table writes it: "0100007F" is 127.0.0.1
  int local_port = 0;
  std::string state;  // "01" established, "04"/"05" FIN_WAIT1/2, "0A" listening
  long unread = 0;    // bytes waiting in the receive queue
  std::string inode;
};
std::vector<TcpSocket> TcpSockets();

}  // namespace wire
