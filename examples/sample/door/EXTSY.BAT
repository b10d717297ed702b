# Download with YMODEM: $1 port, $2 bit rate, $3 the file's full name.
# EXTSZ.BAT beside this file does it all, with sz --ymodem.
protocol=--ymodem
# shellcheck source=EXTSZ.BAT
. "$(dirname -- "$0")/EXTSZ.BAT"
