# Upload with ZMODEM: $1 port, $2 bit rate, $3 the full name to store it under.
# Standard input and output are the caller's line. The file is received into a
# scratch directory and takes its name only if no file of that name exists,
# so an upload never overwrites a file and a cut-off upload leaves nothing.
target="$3"
dir=$(dirname -- "$target")
scratch=$(mktemp -d "$dir/.upload.XXXXXX") || exit 1
trap 'rm -rf -- "$scratch"' EXIT
cd -- "$scratch" || exit 1
rz -b -q -R -p || exit 1
set -- *
[ "$#" -eq 1 ] && [ -f "$1" ] || exit 1
ln -- "$1" "$target" 2>/dev/null || exit 1
