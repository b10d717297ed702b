#!/bin/sh
# Yarvex under Synchronet as a native socket door (I/O method "Socket,
# Untranslated", drop file "Mystic DOOR32.SYS" in the node directory).
# SCFG's command line, which takes 100 characters at most:
#   /srv/bbs/yarvex/yarvex-socket.sh %n %H
# $1 is the node directory (%n, with its trailing slash), where Synchronet
# writes DOOR32.SYS; $2 the caller's socket (%H), on which Synchronet has
# done the telnet part already (fd-raw). yarvex-dropfile turns DOOR32.SYS
# into the door's DOOR.SYS there and runs the door, or refuses and runs
# nothing. Untranslated, the caller's terminal gets the door's bytes as they
# are: charset=auto asks it whether it is a UTF-8 terminal.
node=${1:?usage: yarvex-socket.sh NODE_DIRECTORY SOCKET}
socket=${2:?usage: yarvex-socket.sh NODE_DIRECTORY SOCKET}
cd /srv/bbs/yarvex/door || exit 1
exec /usr/local/bin/yarvex-dropfile --door32 "${node}DOOR32.SYS" --node-dir "$node" \
  -- /usr/local/bin/yarvex --com1 "fd-raw:$socket,charset=auto" --console none \
  --drive C=/srv/bbs/yarvex --drive "D=$node:/srv/bbs/yarvex/shared" \
  --log /srv/bbs/yarvex/logs/yarvex.log yarvex.cnf
