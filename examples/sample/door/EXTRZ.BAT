# Upload with ZMODEM: $1 port, $2 bit rate, $3 the full name to store it under.
# EXTRY.BAT and EXTRX.BAT run this file for YMODEM and XMODEM, with rz's
# option for the protocol in $protocol.
# Standard input and output are the caller's line. The file is received into a
# scratch directory and takes its name only if nothing of that name exists (a
# file, a directory or a link), so an upload never overwrites anything. A
# cut-off upload leaves nothing behind however the call ends: the transfer
# cancelled, the caller gone (rz then fails, and so does any write to the
# line, by SIGPIPE on a raw line), or HUP, INT or TERM from the door or the
# board.
target="$3"
dir=$(dirname -- "$target")
scratch=""

# Removes the scratch directory. Once it has begun no signal stops it, nor
# the rm it runs (a signal a shell ignores stays ignored in the programs it
# starts): when the caller goes or the door is told to stop, the door ends
# this script's process group with HUP, then TERM, then KILL, 300 ms apart,
# and only KILL can cut it short.
clean_up() {
  trap '' HUP INT TERM PIPE
  [ -z "$scratch" ] || rm -rf -- "$scratch"
  scratch=""
}
trap clean_up EXIT
trap 'clean_up; exit 1' HUP INT TERM PIPE

# Stops the caller's sender (eight CANs, eight backspaces) and says
# why, once its terminal has had a moment to leave the transfer.
refuse() {
  printf '\030\030\030\030\030\030\030\030\010\010\010\010\010\010\010\010'
  sleep 1
  printf '\r\n%s\r\n' "$1"
  exit 1
}

if [ -e "$target" ] || [ -L "$target" ]; then
  refuse "Upload refused: that name is taken."
fi
# mktemp runs with the signals ignored, so that it is never ended between
# making the directory and naming it: a signal meanwhile is this shell's to
# act on once the name is in $scratch.
# A directory that can be written to but takes no new entry has no room
# left: no free block or no free inode.
scratch=$(trap '' HUP INT TERM PIPE; exec mktemp -d "$dir/.upload.XXXXXX" 2>/dev/null) || {
  [ -w "$dir" ] && refuse "The upload could not be stored: the files area is full."
  refuse "The upload could not be stored: the files area cannot be written."
}
cd -- "$scratch" || refuse "The upload could not be stored: the files area cannot be written."
# XMODEM sends no name: the file is stored as the caller named it.
if [ "${protocol:-}" = --xmodem ]; then
  rz --xmodem -b -q -R -p -- "$(basename -- "$target")"
else
  rz ${protocol:+"$protocol"} -b -q -R -p
fi
status=$?
# SIGPIPE (141): the caller has gone; nobody is left to tell.
[ "$status" -eq 141 ] && exit 1
set -- *
if [ "$status" -ne 0 ] || ! { [ "$#" -eq 1 ] && [ -f "$1" ]; }; then
  # Nothing whole arrived. A files area that fills up stops rz part-way (a
  # failed write ends it with a signal); one with no free inode left makes
  # rz skip the file it cannot create, and it ends with status 0, the
  # caller's sender content, and nothing stored. Either way the caller is
  # told. A transfer the caller cancelled or sent nothing in, or a call
  # that ended otherwise, ends here without a word.
  if ! { printf x >.room; } 2>/dev/null; then
    refuse "The upload could not be stored: the files area is full."
  elif [ "$status" -gt 128 ]; then
    refuse "The upload could not be stored: the files area is full or failing."
  fi
  exit 1
fi
# -T: the name is never taken as a directory to link into.
ln -T -- "$1" "$target" 2>/dev/null || refuse "Upload refused: that name is taken."
