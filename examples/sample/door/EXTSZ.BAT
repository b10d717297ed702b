# Download with ZMODEM: $1 port, $2 bit rate, $3 the file's full name.
# EXTSY.BAT and EXTSX.BAT run this file for YMODEM and XMODEM, with sz's
# option for the protocol in $protocol.
# Standard input and output are the caller's line. What is sent is a regular
# file below the files area (the directory the name is in, as its real path):
# a name that a link leads out of the area, or to something that is no file,
# is refused and the caller told why. sz is given the file's real path, so
# that what was checked is what it opens, whatever the name's link does
# meanwhile (a link inside the area sends the file under its own name).

# Stops the caller's receiver (eight CANs, eight backspaces) and says
# why, once its terminal has had a moment to leave the transfer.
refuse() {
  printf '\030\030\030\030\030\030\030\030\010\010\010\010\010\010\010\010'
  sleep 1
  printf '\r\n%s\r\n' "$1"
  exit 1
}

area=$(cd -P -- "$(dirname -- "$3")" 2>/dev/null && pwd -P) ||
  refuse "Download refused: the files area cannot be read."
real=$(realpath -e -- "$3" 2>/dev/null) ||
  refuse "Download refused: that file is not in the files area."
case "$area" in
  /) below=/ ;;
  *) below="$area/" ;;
esac
case "$real" in
  "$below"*) ;;
  *) refuse "Download refused: that file is not in the files area." ;;
esac
[ -f "$real" ] || refuse "Download refused: that is no file."
exec sz -b -q ${protocol:+"$protocol"} "$real"
