#!/bin/sh
# Yarvex under Synchronet as a native stdio door (I/O method "Standard,
# Untranslated", drop file "GAP (extended) DOOR.SYS" in the node directory).
# SCFG's command line, which takes 100 characters at most:
#   /srv/bbs/yarvex/yarvex-stdio.sh %n
# $1 is the node directory (%n, with its trailing slash), where Synchronet
# writes DOOR.SYS; yarvex-dropfile brings it to the door's rates there and
# runs the door, or refuses and runs nothing. Untranslated, the caller's
# terminal gets the door's bytes as they are: charset=auto asks it whether
# it is a UTF-8 terminal.
node=${1:?usage: yarvex-stdio.sh NODE_DIRECTORY}
cd /srv/bbs/yarvex/door || exit 1
exec /usr/local/bin/yarvex-dropfile --doorsys "${node}DOOR.SYS" --node-dir "$node" \
  -- /usr/local/bin/yarvex --com1 stdio,charset=auto --console none \
  --drive C=/srv/bbs/yarvex --drive "D=$node:/srv/bbs/yarvex/shared" \
  --log /srv/bbs/yarvex/logs/yarvex.log yarvex.cnf
