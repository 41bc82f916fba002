#!/bin/sh
# makensis for a 64-bit installer (Debian's NSIS has the amd64 stubs); CPack calls it.
exec makensis "-XTarget amd64-unicode" "$@"
