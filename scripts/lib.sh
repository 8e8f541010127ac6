# shellcheck shell=bash
# Shared by the end-to-end tests, scripts/demo.sh and the benchmarks (sourced):
# a work folder, the emulator on a free loopback port, one background mount at a
# time, an exit trap that always unmounts, stops what was started and removes
# the work folder, and what the tests ask of the emulator (faults, its request
# log, a second client of the drive). Works with and without `set -euo pipefail`.
#
# Finding the mount's process: `cirrusvol mount` forks the process that serves the
# mount and returns once the volume is usable; that child calls setsid and is
# reparented when its parent returns, so neither $! nor the process tree leads to
# it. cv_mount therefore gives the mount command, and only it, a marker file open
# on descriptor 9; the child inherits the descriptor and holds it until it ends.
# The processes of this mount are exactly those whose /proc/PID/fd holds the
# marker, whatever other mounts or cirrusvol processes the machine runs, and a
# process that has ended (even one not yet reaped) holds no file.
#
# A pid names a process only while it runs: once reaped, the kernel hands the
# number to the next process when the pids wrap around (within a minute on a
# busy machine), perhaps another test's server or mount. Processes the script
# started are therefore known by pid and start time, and only stopped while
# both match.
#
# Set by these functions: cv_build (absolute build folder), cv_work, cv_mnt,
# cv_settings, cv_base (the emulator's base URL), cv_emulator_pid (and
# cv_emulator_start, its start time), cv_mount_pids, cv_token (the second
# client's).

# BUILD_DIR KIND [MOUNT_NAME]: makes /tmp/cirrusvol-KIND-XXXXXX with the mount
# point and the settings folder in it (and the cache folder, $XDG_CACHE_HOME/cirrusvol),
# and sets the exit trap.
cv_setup() {
    cv_build=$(cd "${1:?build folder}" && pwd) || exit 1
    cv_work=$(mktemp -d "/tmp/cirrusvol-$2-XXXXXX") || exit 1
    cv_mnt="$cv_work/${3:-mnt}"
    cv_settings="$cv_work/settings"
    cv_marker="$cv_work/mount.marker"
    cv_base=""
    cv_emulator_pid=""
    cv_emulator_start=""
    cv_emulator_port_holder=""
    cv_mount_pids=""
    cv_tracked_pids=""
    cv_passed=0
    cv_failed=0
    mkdir -p "$cv_mnt"
    # Spool files of the mounts started here stay inside the work folder.
    export XDG_CACHE_HOME="$cv_work/cache"
    trap cv_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP
}

# NAME COMMAND...: runs a check of an end-to-end test; prints "ok   NAME", or
# "FAIL NAME" with the first lines of its output. Counts into cv_passed and
# cv_failed.
cv_check() {
    local name=$1
    shift
    if "$@" >"$cv_work/check.out" 2>&1; then
        cv_passed=$((cv_passed + 1))
        echo "ok   $name"
    else
        cv_failed=$((cv_failed + 1))
        echo "FAIL $name"
        sed 's/^/     /' "$cv_work/check.out" | head -20
    fi
}

# The counts of the checks; true when none failed.
cv_report() {
    echo "$cv_passed passed, $cv_failed failed"
    [ "$cv_failed" -eq 0 ]
}

# PID: the start time of the process (clock ticks after boot), or nothing
# once it has ended.
cv_start_time() {
    local stat fields
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    # The fields after the name, from the state on.
    read -ra fields <<<"${stat##*) }"
    # A process ending while it is read may leave the line empty or short.
    [ "${#fields[@]}" -gt 19 ] || return 0
    if [ "${fields[0]}" != Z ]; then echo "${fields[19]}"; fi
}

# PID [START]: true while the process exists and has not ended; with START
# (from cv_start_time; empty when it had ended already), only while the pid
# still names the process that started then.
cv_running() {
    local now
    now=$(cv_start_time "$1")
    [ -n "$now" ] && { [ $# -lt 2 ] || [ "$now" = "$2" ]; }
}

# PID: stopped by the exit trap if still running (a process the script started).
cv_track() {
    cv_tracked_pids="$cv_tracked_pids $1:$(cv_start_time "$1")"
}

# PID START: stops the process (SIGTERM) and reaps it, if that pid still names
# the process that started at START.
cv_stop() {
    cv_running "$1" "$2" && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null
}

# A TCP port on 127.0.0.1 free now; any program may take it later (a port
# that must stay without a server is held: cv_hold_port).
cv_free_port() {
    python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"
}

# [EMULATOR OPTIONS]: starts the emulator on 127.0.0.1 and a port it chooses, with
# client settings for cv_settings, and waits (up to 300 s: an import takes a
# while) for its first line, the base URL. False, with its output, when it ends
# or stays silent.
cv_start_emulator() {
    : >"$cv_work/emulator.out"
    "$cv_build/emulator/cirrusvol-emulator" --listen 127.0.0.1:0 --client-settings "$cv_settings" \
        "$@" >"$cv_work/emulator.out" 2>&1 &
    cv_emulator_pid=$!
    cv_emulator_start=$(cv_start_time "$cv_emulator_pid")
    local i
    for ((i = 0; i < 6000; i++)); do
        # read fails until a whole line is there.
        if IFS= read -r cv_base <"$cv_work/emulator.out"; then
            # shellcheck disable=SC2086 # pid and start time
            [ -n "$cv_emulator_port_holder" ] && cv_stop ${cv_emulator_port_holder/:/ }
            cv_emulator_port_holder=""
            return 0
        fi
        cv_running "$cv_emulator_pid" "$cv_emulator_start" || break
        sleep 0.05
    done
    echo "the emulator did not start:" >&2
    cat "$cv_work/emulator.out" >&2
    return 1
}

# [PORT]: binds a socket to 127.0.0.1:PORT (by default a free port), not
# listening, until the exit trap; sets cv_held_port. Connections to the port are
# refused, as by a machine with no server on it, and no other program (another
# test's server, or an outgoing connection) is given the port meanwhile. The
# socket allows the port's reuse: an emulator may listen on it all the same.
cv_hold_port() {
    local out i
    out=$(mktemp "$cv_work/port-XXXXXX")
    python3 -c 'import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
print(s.getsockname()[1], flush=True)
time.sleep(3600)' "${1:-0}" >"$out" 2>&1 &
    cv_port_holder="$!:$(cv_start_time $!)"
    cv_track "$!"
    for ((i = 0; i < 200; i++)); do
        IFS= read -r cv_held_port <"$out" && [[ "$cv_held_port" =~ ^[0-9]+$ ]] && return 0
        cv_running "${cv_port_holder%%:*}" "${cv_port_holder#*:}" || break
        sleep 0.05
    done
    echo "no port could be held:" >&2
    cat "$out" >&2
    return 1
}

# Ends the emulator at once (SIGKILL), a drive that is suddenly gone, and holds
# its port (cv_hold_port) until cv_start_emulator has the next one on it
# (--listen 127.0.0.1:PORT).
cv_kill_emulator() {
    kill -KILL "$cv_emulator_pid" 2>/dev/null
    wait "$cv_emulator_pid" 2>/dev/null
    cv_emulator_pid=""
    cv_emulator_start=""
    cv_hold_port "${cv_base##*:}" && cv_emulator_port_holder=$cv_port_holder
}

# The "Authorization: Bearer ..." line of an access token of its own from the
# emulator at cv_base, for the client in cv_settings: what a second client (curl)
# sends to the same drive.
cv_own_bearer() {
    local conf="$cv_settings/cirrusvol.conf" code id secret
    id=$(sed -n "s/^client_id = //p" "$conf")
    secret=$(sed -n "s/^client_secret = //p" "$conf")
    code=$(curl -s -d "" "$cv_base/_admin/codes")
    echo "Authorization: Bearer $(curl -s "$cv_base/o/oauth2/token" --data-urlencode "code=$code" \
        --data-urlencode "client_id=$id" --data-urlencode "client_secret=$secret" \
        -d grant_type=authorization_code | sed -n 's/.*"access_token" : "\([^"]*\)".*/\1/p')"
}

# Waits (up to a minute) until the mount has applied every change the drive at
# cv_base holds now, its own included: false when it has not by then. A mount
# asks the change feed from a token past those changes only once the read that
# brought them is applied, and the emulator's request log shows that request.
# For a mount that polls by itself (poll_interval > 0).
cv_feed_caught_up() {
    local next i
    next=$(curl -sf -H "$(cv_own_bearer)" "$cv_base/drive/v2/changes/startPageToken" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["startPageToken"])') || return 1
    for ((i = 0; i < 300; i++)); do
        curl -sf "$cv_base/_admin/requests" | python3 -c '
import json, sys, urllib.parse
for r in json.load(sys.stdin):
    token = urllib.parse.parse_qs(r["query"]).get("pageToken", [""])[0]
    if r["path"] == "/drive/v2/changes" and token.isdigit() and int(token) >= int(sys.argv[1]):
        sys.exit(0)
sys.exit(1)' "$next" && return 0
        sleep 0.2
    done
    echo "the mount did not read the change feed past change $next within a minute" >&2
    return 1
}

# The pids of the processes holding the marker open, one a line.
cv_marker_holders() {
    { find /proc/[0-9]*/fd -maxdepth 1 -lname "$cv_marker" 2>/dev/null || true; } |
        cut -d/ -f3 | sort -un
}

# [MOUNT OPTIONS]: `cirrusvol mount` on cv_mnt with cv_settings; its status and
# messages. On success cv_mount_pids holds the pid of the process serving the mount.
cv_mount() {
    local status=0
    "$cv_build/cirrusvol" mount "$cv_mnt" --settings "$cv_settings" "$@" 9>"$cv_marker" || status=$?
    cv_mount_pids=$(cv_marker_holders)
    return "$status"
}

# TENTHS [PID...]: waits up to TENTHS tenths of a second until none of the pids
# (by default: any process) holds the marker. False if one still does.
cv_wait_mount_ended() {
    local tenths=$1 i pid busy
    shift
    for ((i = 0; i <= tenths; i++)); do
        busy=""
        if [ $# -eq 0 ]; then
            busy=$(cv_marker_holders)
        else
            for pid in "$@"; do
                if [ -n "$(find "/proc/$pid/fd" -maxdepth 1 -lname "$cv_marker" 2>/dev/null)" ]; then
                    busy=$pid
                fi
            done
        fi
        [ -z "$busy" ] && return 0
        [ "$i" -lt "$tenths" ] && sleep 0.1
    done
    return 1
}

# Waits until every upload the mount on cv_mnt has queued is on the drive
# (`cirrusvol sync`); false, with the failed ones on standard error, when some
# failed. Checks of the drive after a write run it first.
cv_sync() {
    "$cv_build/cirrusvol" sync "$cv_mnt" >/dev/null
}

# TENTHS COMMAND...: true once COMMAND succeeds (its output dropped), trying
# every tenth of a second; false when it has not after TENTHS tries.
cv_within() {
    local tenths=$1 i
    shift
    for ((i = 0; i < tenths; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}

# Empties the emulator's request log.
cv_forget_requests() { curl -s -X DELETE "$cv_base/_admin/requests" >/dev/null; }

# RULES (a JSON rule or a list of them): faults the emulator answers with from
# now on; cv_no_faults ends them all.
cv_fault() { curl -s -X POST -d "$1" "$cv_base/_admin/faults" >/dev/null; }
cv_no_faults() { curl -s -X DELETE "$cv_base/_admin/faults" >/dev/null; }

# FILE: fsync(2) of FILE opened read-only, as an editor's save or a database's
# commit asks; false when it fails.
cv_fsync() { python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fsync(fd)' "$1"; }

# A second client of the same drive (another machine, the web page): its own
# token from the emulator, in cv_token; false when none comes.
cv_second_client() { cv_token=$(curl -sf -X POST --data-binary "" "$cv_base/_admin/tokens"); }

# METHOD PATH [BODY [TYPE]]: the second client's request (the body JSON unless
# TYPE says otherwise); the reply's body, false on an error status.
cv_api() {
    curl -sf -X "$1" "$cv_base$2" -H "Authorization: Bearer $cv_token" \
        -H "Content-Type: ${4:-application/json}" --data-binary "${3-}"
}

# TITLE PARENT_ID CONTENT (or @FILE): a new file the second client makes; its id.
cv_create_file() {
    local id
    id=$(cv_api POST /drive/v2/files "{\"title\": \"$1\", \"parents\": [{\"id\": \"$2\"}]}" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])') &&
        cv_api PUT "/upload/drive/v2/files/$id?uploadType=media" "$3" application/octet-stream >/dev/null &&
        echo "$id"
}

# True while cv_mnt is a mount point (also when its process has gone).
cv_is_mounted() {
    awk -v m="$cv_mnt" '$5 == m { found = 1 } END { exit !found }' /proc/self/mountinfo
}

# Unmounts cv_mnt and waits (up to 10 s) for the mount's process to end. False
# when the unmount fails or the process stays.
cv_unmount() {
    fusermount3 -u "$cv_mnt" || return 1
    # shellcheck disable=SC2086 # one word per pid
    cv_wait_mount_ended 100 $cv_mount_pids
}

# The exit trap: unmounts (stopping the mount's processes if they do not end by
# themselves), stops the emulator and the tracked processes, removes the work
# folder unless something is still mounted there. Keeps the script's status.
cv_cleanup() {
    local status=$? pids
    set +e
    cv_is_mounted && fusermount3 -u "$cv_mnt" 2>/dev/null
    if ! cv_wait_mount_ended 50; then
        pids=$(cv_marker_holders)
        # shellcheck disable=SC2086
        [ -n "$pids" ] && kill $pids 2>/dev/null
        if ! cv_wait_mount_ended 50; then
            pids=$(cv_marker_holders)
            # shellcheck disable=SC2086
            [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
        fi
    fi
    # A mount whose process was stopped is left disconnected; detach it.
    cv_is_mounted && fusermount3 -uz "$cv_mnt" 2>/dev/null
    for pid in $cv_tracked_pids; do
        cv_stop "${pid%%:*}" "${pid#*:}"
    done
    if cv_running "$cv_emulator_pid" "$cv_emulator_start"; then
        kill "$cv_emulator_pid" 2>/dev/null && wait "$cv_emulator_pid" 2>/dev/null
    elif [ -n "$cv_emulator_pid" ] && [ -n "$cv_base" ]; then
        # It ended by itself (a crash) or at another's hand: the test's
        # failures start there.
        wait "$cv_emulator_pid" 2>/dev/null
        echo "cirrusvol: the emulator (pid $cv_emulator_pid) ended during the test, status $?;" \
            "its last lines:" >&2
        tail -n 20 "$cv_work/emulator.out" >&2
    fi
    # The test certificates of a TLS emulator that could not remove them itself
    # (one ended with SIGKILL), as its output names them.
    local ca
    for ca in $(sed -n 's|^ca_file \(/tmp/cirrusvol-emulator-tls-[A-Za-z0-9]*/ca.pem\)$|\1|p' \
        "$cv_work"/*.out 2>/dev/null); do
        rm -rf "${ca%/ca.pem}"
    done
    if cv_is_mounted; then
        echo "cirrusvol: $cv_mnt is still mounted; $cv_work is kept" >&2
    else
        rm -rf "$cv_work"
    fi
    exit "$status"
}
