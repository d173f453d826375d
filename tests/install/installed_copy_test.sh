#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# installed_copy_test.sh CMAKE BUILD_DIR CC: installs the build under a scratch prefix and runs the
# installed programs with none of the folder variables set.
set -euo pipefail
cmake="$1" build="$2" cc="$3"
work="$(mktemp -d)"
prefix="$work/prefix"
export TRX9_INSTANCE="-install-$$"
unset TRX9_REGISTRY TRX9_WINDIR TRX9_SYSDIR
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
libdir="$(dirname "$(find "$prefix" -name libTRX9Driver.so.1 -print -quit)")"
[ -d "$libdir" ] || fail "no libTRX9Driver.so.1 installed"

# The library carries its soname; quillet's name for it is a relative link, not a second copy.
readelf -d "$libdir/libTRX9Driver.so.1" | grep -q 'SONAME.*\[libTRX9Driver.so.1\]' || fail "soname"
link="$libdir/trx9/windows/twain_32/Velmora/Tarnquill/Tarnquill.so"
[ -L "$link" ] || fail "$link is not a link"
case "$(readlink "$link")" in /*) fail "$link links to an absolute path" ;; esac
[ "$(readlink -f "$link")" = "$(readlink -f "$libdir/libTRX9Driver.so.1")" ] || fail "$link points elsewhere"
[ -n "$(find "$prefix" -path '*/udev/hwdb.d/60-trx9-scanner.hwdb')" ] || fail "the udev files did not stay under the prefix"
# Nothing is written outside the prefix (as root, an absolute destination would go into the system).
while read -r file; do
  case "$file" in "$prefix"/*) ;; *) fail "installed outside the prefix: $file" ;; esac
done <"$build/install_manifest.txt"
# The button watcher's user unit stays with the copy and starts the copy's programs.
unit="$prefix/lib/systemd/user/trx9-buttond.service"
[ -f "$unit" ] || fail "no user unit under $prefix/lib/systemd/user"
grep -qx "ExecStart=$prefix/bin/trx9-buttond --quillet $prefix/bin/quillet" "$unit" ||
  fail "the unit starts another copy: $(grep ExecStart "$unit")"

# An application builds against the installed header and library through pkg-config.
printf '#include <trx9driver.h>\nint main(void) { return InitializeDriver() ? 0 : 1; }\n' >"$work/app.c"
flags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --define-variable=prefix="$prefix" --cflags --libs trx9driver)"
# shellcheck disable=SC2086
"$cc" -o "$work/app" "$work/app.c" $flags || fail "cannot build against the installed driver"

"$prefix/bin/trx9-scan" --help | grep -q -- '--driver' || fail "trx9-scan --help"

# The installed simulator, and the installed registry file pointing the driver at it.
mkfifo "$work/sim.out"
"$prefix/bin/trx9-sim" --listen 127.0.0.1:0 --paper 1 >"$work/sim.out" 2>&1 &
sim_pid=$!
exec 3<"$work/sim.out"
read -r -t 60 ready <&3 || fail "the simulator did not start"
address="$(sed -n 's/.*device(s) on \([0-9.:]*\).*/\1/p' <<<"$ready")"
[ -n "$address" ] || fail "simulator: $ready"
registry="$(find "$prefix" -path '*/etc/trx9/registry.reg')"
[ -f "$registry" ] || fail "no registry file installed"
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Norwenta\\TWAIN]\n"USBIP"="%s"\n' "$address" >"$registry"

"$prefix/bin/trx9-scan" --list >"$work/scan.out" 2>&1 || { cat "$work/scan.out"; fail "trx9-scan found no scanner"; }
grep -q "^Driver: $libdir/libTRX9Driver.so.1\$" "$work/scan.out" || { cat "$work/scan.out"; fail "not the installed driver"; }
grep -q '^Scanner: ' "$work/scan.out" || { cat "$work/scan.out"; fail "no scanner reported"; }

# A broken line is reported, and the rest of the file still applies.
printf '"DEBUGLEVEL"=dword:xyz\n' >>"$registry"
"$prefix/bin/trx9-scan" --list >"$work/scan.out" 2>&1 || { cat "$work/scan.out"; fail "trx9-scan with a broken line"; }
grep -q "registry file $registry has 1 line that cannot be parsed (the first is line 5)" "$work/scan.out" ||
  { cat "$work/scan.out"; fail "the broken line was not reported"; }
grep -q '^Scanner: ' "$work/scan.out" || fail "no scanner with a broken line"

# The installed scan service (in sbin) loads the installed driver and serves.
if [ -x "$prefix/sbin/trx9-scand" ]; then
  mkdir -p "$work/scand-run"
  chmod 700 "$work/scand-run"
  : >"$work/scand.conf"
  XDG_RUNTIME_DIR="$work/scand-run" timeout 20 "$prefix/sbin/trx9-scand" --config "$work/scand.conf" \
    --listen 127.0.0.1:0 --no-buttons --no-dnssd >"$work/scand.out" 2>&1 &
  scand_pid=$!
  for _ in $(seq 100); do grep -q "serving http://" "$work/scand.out" && break; sleep 0.1; done
  kill "$scand_pid" 2>/dev/null || true
  wait "$scand_pid" 2>/dev/null || true
  grep -q "serving http://" "$work/scand.out" || { cat "$work/scand.out"; fail "the installed trx9-scand did not serve"; }
fi

# quillet binds the installed driver (a failure would show a message box: the timeout ends it);
# the stop event then ends it.
# It loads the copy's colour module (the loader's log names the files it opens).
if [ -x "$prefix/bin/quillet" ]; then
  mkdir -p "$work/home/Pictures" "$work/run"
  chmod 700 "$work/run"
  HOME="$work/home" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen LD_DEBUG=files \
    timeout 60 "$prefix/bin/quillet" /StiEvent '{9A41E576-2F6C-4B13-8D07-51B8E2C3A402}' 2>"$work/quillet.err" ||
    fail "the installed quillet could not bind the installed driver"
  grep -q "file=$libdir/trx9/tintex.so " "$work/quillet.err" || fail "the installed quillet did not load $libdir/trx9/tintex.so"

  # The installed button watcher starts the quillet beside it, whatever PATH holds.
  PATH=/usr/bin:/bin "$prefix/bin/trx9-buttond" --driver "$work/none.so" 2>"$work/buttond.err" || true
  grep -qx "trx9-buttond: a press starts $prefix/bin/quillet" "$work/buttond.err" ||
    { cat "$work/buttond.err" >&2; fail "the installed trx9-buttond does not start the quillet beside it"; }
fi
echo "installed copy under $prefix: ok"
