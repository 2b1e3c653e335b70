// Reads /proc text tables line by line; a process that has gone or a table
// that cannot be read gives empty results, which the tests then report as
// failures of what they wait for.
#include "process_info.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace wire {

long StatusFigure(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  return -1;
}

std::vector<std::string> DescriptorTargets(pid_t pid) {
  std::vector<std::string> targets;
  const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) return targets;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256];
    const std::string link = dir_path + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0) targets.emplace_back(target, static_cast<size_t>(n));
  }
  closedir(dir);
  return targets;
}

int OpenSockets(pid_t pid) {
  int count = 0;
  for (const std::string& target : DescriptorTargets(pid)) count += target.starts_with("socket:");
  return count;
}

std::vector<TcpSocket> TcpSockets() {
  std::vector<TcpSocket> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const size_t colon = local.find(':');
    const size_t queue_colon = queues.find(':');
    if (colon == std::string::npos || queue_colon == std::string::npos) continue;
    sockets.push_back({.local_address = local.substr(0, colon),
                       .local_port = std::stoi(local.substr(colon + 1), nullptr, 16),
                       .state = state,
                       .unread = std::stol(queues.substr(queue_colon + 1), nullptr, 16),
                       .inode = inode});
  }
  return sockets;
}

}  // namespace wire
