#!/bin/sh
# SPDX-License-Identifier: MIT
# Feeder jobs through the front ends at a device's pace, in batch mode and without, from one run:
# scanimage --batch writing PNG through the SANE backend, and trx9-scan writing PDF.
# Usage: bench/batch_frontends.sh [BUILD [SHEETS [MB/S [FEED_MS]]]]
set -eu
build=${1:-build} sheets=${2:-6} rate=${3:-10} feed=${4:-300}
dir=$(mktemp -d)
trap 'kill $sim 2> /dev/null || true; rm -rf "$dir"' EXIT
"$build/sim/firmware/trx9-sim" --listen 127.0.0.1:0 --control 127.0.0.1:0 --model duplex --paper "$sheets" \
  --rate "$rate" --feed-time "$feed" > "$dir/sim.log" 2>&1 &
sim=$!
for i in $(seq 100); do grep -q "control on" "$dir/sim.log" && break; sleep 0.05; done
server=$(sed -n 's/.*device(s) on \(127\.0\.0\.1:[0-9]*\).*/\1/p' "$dir/sim.log")
control=$(sed -n 's/.*control on \(127\.0\.0\.1:[0-9]*\).*/\1/p' "$dir/sim.log")
mkdir -p "$dir/sane"
echo trx9 > "$dir/sane/dll.conf"
printf 'driver %s\nusbip %s\n' "$PWD/$build/driver/libTRX9Driver.so.1" "$server" > "$dir/sane/trx9.conf"
export SANE_CONFIG_DIR="$dir/sane" LD_LIBRARY_PATH="$PWD/$build/sane" TRX9_INSTANCE="-bench-$$"
seconds() { /usr/bin/time -f %e "$@" > /dev/null 2> "$dir/time" || true; tail -1 "$dir/time"; }
printf '| front end | %d duplex sheets at %s MB/s, %s ms feed | batch (s) | without batch (s) | ratio |\n|---|---|---|---|---|\n' \
  "$sheets" "$rate" "$feed"
for frontend in scanimage trx9-scan; do
  for mode in batch plain; do
    option=""
    [ "$mode" = batch ] && option='"IOOPTION"="MB"'
    printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\r\n"USBIP"="%s"\r\n%s\r\n' "$server" "$option" \
      > "$dir/registry.reg"
    export TRX9_REGISTRY="$dir/registry.reg"
    "$build/sim/firmware/trx9-sim" control "$control" paper 1 "$sheets" > /dev/null
    rm -f "$dir"/page-* "$dir"/job.pdf
    if [ "$frontend" = scanimage ]; then
      t=$(seconds scanimage -d "trx9:usbip:$server" --source "ADF Duplex" --mode Color --resolution 300 \
        --format=png --batch="$dir/page-%d.png")
    else
      t=$(seconds "$build/tools/trx9-scan" --driver "$build/driver/libTRX9Driver.so.1" --device "$server" \
        --source duplex --mode colour --resolution 300 --output "$dir/job.pdf")
    fi
    eval "t_$mode=\$t"
  done
  printf '| %s | | %s | %s | %.2f |\n' "$frontend" "$t_batch" "$t_plain" "$(echo "$t_batch / $t_plain" | bc -l)"
done
