# Upload with YMODEM: $1 port, $2 bit rate, $3 the full name to store it under.
# EXTRZ.BAT beside this file does it all, with rz --ymodem.
protocol=--ymodem
# shellcheck source=EXTRZ.BAT
. "$(dirname -- "$0")/EXTRZ.BAT"
