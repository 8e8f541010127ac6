# shellcheck shell=bash
# Shared by the benchmarks in bench/ (sourced; it sources scripts/lib.sh, whose
# cv_setup the script calls first): the clock and the sums of a run, and one
# emulator with its mount at a time.
# Set by bench_start: base (the emulator's base URL) and auth (curl's own
# "Authorization: Bearer ..." line for the same drive).
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

now() { date +%s.%N; }
# EXPRESSION: its value, as Python prints it.
calc() { python3 -c "print($1)"; }
# KEY: its value in the client settings.
conf() { sed -n "s/^$1 = //p" "$cv_settings/cirrusvol.conf"; }
# COMMAND...: its wall-clock seconds.
timed() {
    local t0 t1
    t0=$(now); "$@" >/dev/null; t1=$(now)
    calc "$t1 - $t0"
}
# [FORMAT] VALUES...: "median (min-max)" of the values, each formatted by
# FORMAT (a Python format: "{:.3f}"; by default "{:.2f}").
summary() {
    python3 - "$@" <<'PY'
import statistics, sys
args = sys.argv[1:]
fmt = args.pop(0) if args and args[0].startswith("{") else "{:.2f}"
values = [float(v) for v in args]
print(f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})")
PY
}
# Drops the machine's page cache, so that the next read of a file through the
# mount reaches the mount (root only; a no-op otherwise).
drop_page_cache() { sync; echo 1 >/proc/sys/vm/drop_caches 2>/dev/null || true; }

# TITLE: the id of the file of that title in $cv_work/state.json (the
# emulator's state, as the script last saved it).
id_of() {
    python3 -c "import json,sys; print([f['id'] for f in json.load(open(sys.argv[1]))['files'] if f['title']==sys.argv[2]][0])" \
        "$cv_work/state.json" "$1"
}

# EMULATOR OPTIONS... [-- MOUNT OPTIONS...]: a fresh emulator (the tokens of an
# earlier one mean nothing to it), the mount on it, and curl's own token. Ends
# the script when either does not start.
bench_start() {
    local emulator=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        emulator+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    rm -f "$cv_settings/google_drive_access_token" "$cv_settings/google_drive_refresh_token"
    cv_start_emulator "${emulator[@]}" || exit 1
    # shellcheck disable=SC2034 # for the scripts
    base=$cv_base
    cv_mount "$@" || exit 1
    # shellcheck disable=SC2034
    auth=$(cv_own_bearer)
}

# Unmounts (detaching a mount whose process does not end) and stops the
# emulator, also one stopped with SIGSTOP.
bench_stop() {
    cv_unmount || fusermount3 -uz "$cv_mnt"
    kill -CONT "$cv_emulator_pid" 2>/dev/null || true
    kill "$cv_emulator_pid" && wait "$cv_emulator_pid" 2>/dev/null || true
    cv_emulator_pid=""
}

# The peak resident memory (VmHWM) of the mount's processes in MiB; "reset"
# starts the peak afresh.
mount_peak() {
    local pid total=0
    for pid in $cv_mount_pids; do
        if [ "${1:-}" = reset ]; then echo 5 >"/proc/$pid/clear_refs"; continue; fi
        total=$((total + $(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")))
    done
    [ "${1:-}" = reset ] || calc "round($total / 1024)"
}
