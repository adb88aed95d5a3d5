#!/bin/sh
# Runs a Windows program under Wine, for CTest and the scripts that run the
# build's programs: wine-run.sh WINE PROGRAM [ARGS...], with WINEPREFIX set.
# Wine starts its server, and the services beside it, from the first program
# that needs them, and they keep that program's output open until they exit:
# CTest, which reads the output to its end, would wait for them rather than
# for the program. So the first run starts them here, apart from the output,
# the server staying 30 s after its last program; runs at once take turns
# through a lock, so that none of them starts the services itself.
wine=$1
shift
mkdir -p "${WINEPREFIX:?}"
exec 9>"$WINEPREFIX/.wine-run.lock"
flock 9
if "$(dirname "$wine")/wineserver" -p30 </dev/null >/dev/null 2>&1 9>&-; then
  "$wine" wineboot </dev/null >/dev/null 2>&1 9>&-
fi
exec 9>&-
exec "$wine" "$@"
