// `yarvex --attach PATH` and `yarvex --nodes DIR`: the sysop's screen of a
// node that listens on a sysop socket, and the list of the live nodes of a
// directory of them.
#pragma once
#include <string>
#include <vector>

#include "host/attach_protocol.h"

namespace host {

// Connects to a node's socket; -1 with the reason.
int connectNode(const std::string& path, std::string* why);
// A short INFO exchange with the node at PATH.
bool queryNode(const std::string& path, attach::Info* info, std::string* why);

struct LiveNode {
  std::string path;
  attach::Info info;
};
// The nodes answering in DIR (its *.sock), by node number.
std::vector<LiveNode> liveNodes(const std::string& dir);
std::string describeNode(const LiveNode& node);

// The programs; each returns the exit status.
int attachTo(const std::string& path);
int printNodes(const std::string& dir);

}  // namespace host
