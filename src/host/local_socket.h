// The sysop's Unix-domain sockets, both ends: a connect that gives up in
// time (a node stopped, or its backlog full, never holds the one who
// knocks), and who is at the other end.
#pragma once
#include <sys/types.h>
#include <sys/un.h>

#include <string>

namespace host {

// A stream socket connected to PATH within `timeoutMs`, or -1 with the
// reason; `refused` (when given) tells apart nothing listening there (no
// such socket, or a stale one) from a listener that does not take the call.
int connectLocal(const std::string& path, int timeoutMs, std::string* why, bool* refused = nullptr);
// PATH as a Unix socket's address; false when it is too long for one.
bool localAddress(const std::string& path, sockaddr_un* addr);
// The user id of the peer on a connected Unix socket (SO_PEERCRED), or -1.
uid_t peerUid(int fd);
// True when that peer is the sysop: our own user or root.
bool peerIsSysop(int fd);

}  // namespace host
