# Upload with ZMODEM: $1 port, $2 bit rate, $3 the full name to store it under.
# Standard input and output are the caller's line. The file is received into a
# scratch directory and takes its name only if nothing of that name exists (a
# file, a directory or a link), so an upload never overwrites anything, and a
# cut-off upload leaves nothing behind, whether the call ends normally or by
# HUP, INT or TERM.
target="$3"
dir=$(dirname -- "$target")
scratch=""

# Stops the caller's ZMODEM sender (eight CANs, eight backspaces) and says
# why, once its terminal has had a moment to leave the transfer.
refuse() {
  printf '\030\030\030\030\030\030\030\030\010\010\010\010\010\010\010\010'
  sleep 1
  printf '\r\n%s\r\n' "$1"
  exit 1
}

trap '[ -n "$scratch" ] && rm -rf -- "$scratch"' EXIT
trap 'exit 1' HUP INT TERM

if [ -e "$target" ] || [ -L "$target" ]; then
  refuse "Upload refused: that name is taken."
fi
scratch=$(mktemp -d "$dir/.upload.XXXXXX" 2>/dev/null) ||
  refuse "The upload could not be stored: the files area cannot be written."
cd -- "$scratch" || refuse "The upload could not be stored: the files area cannot be written."
rz -b -q -R -p
status=$?
if [ "$status" -ne 0 ]; then
  # A files area that fills up stops rz part-way (a failed write ends it
  # with a signal); the caller is told. A transfer the caller cancelled, or a
  # call that ended, ends here without a word.
  if ! { printf x >.room; } 2>/dev/null; then
    refuse "The upload could not be stored: the files area is full."
  elif [ "$status" -gt 128 ]; then
    refuse "The upload could not be stored: the files area is full or failing."
  fi
  exit 1
fi
set -- *
[ "$#" -eq 1 ] && [ -f "$1" ] || exit 1
# -T: the name is never taken as a directory to link into.
ln -T -- "$1" "$target" 2>/dev/null || refuse "Upload refused: that name is taken."
