# Upload with ZMODEM: $1 port, $2 bit rate, $3 the full name to store it under.
# Standard input and output are the caller's line. The file is received into a
# scratch directory and takes its name only if nothing of that name exists (a
# file, a directory or a link), so an upload never overwrites anything, and a
# cut-off upload leaves nothing behind, whether the call ends normally or by
# HUP, INT or TERM.
target="$3"
dir=$(dirname -- "$target")
scratch=""

# Stops the caller's ZMODEM sender (eight CANs, eight backspaces) and says why.
refuse() {
  printf '\030\030\030\030\030\030\030\030\010\010\010\010\010\010\010\010'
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
if ! rz -b -q -R -p; then
  # A full files area stops rz part-way; the caller is told why.
  if ! { printf x >.room; } 2>/dev/null; then
    refuse "The upload could not be stored: the files area is full."
  fi
  exit 1
fi
set -- *
[ "$#" -eq 1 ] && [ -f "$1" ] || exit 1
# -T: the name is never taken as a directory to link into.
ln -T -- "$1" "$target" 2>/dev/null || refuse "Upload refused: that name is taken."
