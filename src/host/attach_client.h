// `yarvex --attach PATH` and `yarvex --nodes DIR`: the sysop's screen of a
// node that listens on a sysop socket, and the list of the live nodes of a
// directory of them.
#pragma once
#include <string>
#include <vector>

#include "host/attach_protocol.h"

namespace host {

// Connects to a node's socket, in a short time, and only to the sysop's own
// (or root's); -1 with the reason.
int connectNode(const std::string& path, std::string* why);
// A short INFO exchange with the node at PATH.
bool queryNode(const std::string& path, attach::Info* info, std::string* why);

struct LiveNode {
  std::string path;
  attach::Info info;
};
// The nodes answering in DIR (its *.sock), by node number; what stood in
// the way of the others (a socket not the sysop's, a node that does not
// answer) in `problems`. Stale sockets are passed over.
std::vector<LiveNode> liveNodes(const std::string& dir, std::vector<std::string>* problems = nullptr);
// One line of the list: the node, the caller (control characters shown as
// ^X), the minutes left and what the door is doing.
std::string describeNode(const LiveNode& node);
// A caller's name from a drop file (CP437) as a terminal may show it.
std::string visibleName(const std::string& name);

// The programs; each returns the exit status.
int attachTo(const std::string& path);
int printNodes(const std::string& dir);

}  // namespace host
