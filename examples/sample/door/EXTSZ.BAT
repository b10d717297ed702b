# Download with ZMODEM: $1 port, $2 bit rate, $3 the file's full name.
# Standard input and output are the caller's line.
exec sz -b -q "$3"
