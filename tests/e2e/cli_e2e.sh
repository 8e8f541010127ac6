#!/usr/bin/env bash
# End-to-end: the program as people install and run it: help and version, usage
# errors, mount point refusals, the reasons of failed starts, mount options,
# mount(8) and /etc/fstab through mount.fuse3, sign-in, the installed files, the
# systemd unit, and the log.
# Usage: cli_e2e.sh BUILD_DIR
set -uo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=scripts/lib.sh
source "$here/../../scripts/lib.sh"
cv_setup "${1:?build folder}" cli
build=$cv_build; work=$cv_work; mnt=$cv_mnt; settings=$cv_settings
cirrusvol=$build/cirrusvol
passed=0; failed=0

check() { # name, then a command that must succeed; a failure leaves nothing mounted
    local name=$1; shift
    if "$@" >"$work/out" 2>&1; then passed=$((passed + 1)); echo "ok   $name"
    else
        failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/     /' "$work/out" | head -20
        cv_is_mounted && fusermount3 -u "$mnt" && cv_wait_mount_ended 100
    fi
}

# STATUS PATTERN COMMAND...: the command ends with STATUS and its output (both
# streams) holds PATTERN (a grep -E expression).
ends_with() {
    local want=$1 pattern=$2 status=0
    shift 2
    "$@" >"$work/said" 2>&1 || status=$?
    cat "$work/said"
    [ "$status" = "$want" ] || { echo "status $status, expected $want"; return 1; }
    grep -Eq -- "$pattern" "$work/said" || { echo "no match for: $pattern"; return 1; }
}

# A settings folder copied from the emulator's: NAME, then what to remove from it.
settings_copy() {
    local copy="$work/$1"
    shift
    rm -rf "$copy" && cp -r "$settings" "$copy" && rm -f "$copy/cirrusvol.log"
    for name in "$@"; do rm -f "$copy/$name"; done
    echo "$copy"
}

# --- help, version, usage ---
for form in "--help" "-h" "help"; do
    check "cirrusvol $form shows the commands" ends_with 0 "cirrusvol mount MOUNTPOINT" "$cirrusvol" $form
done
for form in "mount --help" "help mount" "mount /x -h"; do
    check "cirrusvol $form shows every mount option" bash -c "
        '$cirrusvol' $form > '$work/help' &&
        grep -q '^Usage: cirrusvol mount MOUNTPOINT' '$work/help' && grep -q '^  -o OPTION' '$work/help' &&
        grep -q '^  allow_other' '$work/help' && grep -q '^  client_id=VALUE' '$work/help'"
done
check "cirrusvol login --help shows the login options" ends_with 0 "^  --timeout SECONDS" "$cirrusvol" login --help
check "--version names the release and build, the handler and the libraries" bash -c "
    '$cirrusvol' --version > '$work/version' &&
    head -1 '$work/version' | grep -Eq '^cirrusvol [0-9]+\.[0-9]+\.[0-9]+ \(build [0-9a-z-]+\)\$' &&
    grep -q '^handler: \\\$VER: cirrusvol v0.8 ' '$work/version' &&
    grep -q '^libcurl/' '$work/version' && grep -q '^OpenSSL 3' '$work/version' &&
    grep -q '^libfuse 3' '$work/version' && '$cirrusvol' version | cmp -s - '$work/version'"
check "no command is a usage error" ends_with 2 "no command given" "$cirrusvol"
check "an unknown command is a usage error" ends_with 2 "unknown command 'frobnicate'" "$cirrusvol" frobnicate /x
check "an unknown mount option is a usage error" ends_with 2 "unknown -o option 'bogus'" "$cirrusvol" mount /x -o bogus
check "a value a key cannot take is a usage error" ends_with 2 "poll_interval wants a number .* not 'abc'" \
    "$cirrusvol" mount /x -o poll_interval=abc
check "a bad value of an option is a usage error" ends_with 2 "--timeout takes a number" "$cirrusvol" login --timeout x

cv_start_emulator --seed demo || exit 1
base=$cv_base
cp "$settings/google_drive_client_code" "$work/first.code"
chmod 711 "$work" # the mount point is reached by another user below

# --- mount point refusals ---
mkdir -p "$work/full" && echo x > "$work/full/kept" && : > "$work/afile"
check "a regular file is refused" ends_with 1 "afile is not a folder" "$cirrusvol" mount "$work/afile" --settings "$settings"
check "a missing folder is refused" ends_with 1 "missing does not exist" "$cirrusvol" mount "$work/missing" --settings "$settings"
check "a non-empty folder is refused" ends_with 1 "full is not empty.*-o nonempty" "$cirrusvol" mount "$work/full" --settings "$settings"
mounted_over_full() {
    "$cirrusvol" mount "$work/full" --settings "$settings" -o nonempty 9>"$cv_marker" &&
        ls "$work/full" | grep -q Readme.txt && fusermount3 -u "$work/full" && cv_wait_mount_ended 100 &&
        [ -f "$work/full/kept" ]
}
check "-o nonempty mounts over a non-empty folder" mounted_over_full
mount_twice() {
    cv_mount || return 1
    ends_with 1 "is already a mount point" "$cirrusvol" mount "$mnt" --settings "$settings" || return 1
    [ "$(awk -v m="$mnt" '$5 == m' /proc/self/mountinfo | wc -l)" = 1 ] && [ "$(cv_marker_holders | wc -l)" = 1 ]
}
check "a mount point already mounted is refused, and one mount stays" mount_twice
cv_unmount
if [ "$(id -u)" = 0 ]; then
    mkdir -p "$work/theirs" "$work/nobody-settings"
    cp "$settings/cirrusvol.conf" "$work/nobody-settings/" && chown -R 65534:65534 "$work/nobody-settings"
    check "a folder the user may not write to is refused" ends_with 1 "you may not mount on .*theirs" \
        setpriv --reuid=65534 --regid=65534 --clear-groups "$cirrusvol" mount "$work/theirs" --settings "$work/nobody-settings"
fi

# --- failed starts: the reason on the terminal ---
s=$(settings_copy no-code google_drive_client_code)
check "no client code (background)" ends_with 1 "no client code found in $s: run \`cirrusvol login --settings $s\`" \
    "$cirrusvol" mount "$mnt" --settings "$s"
s=$(settings_copy refused google_drive_access_token google_drive_refresh_token)
echo "used-code" > "$s/google_drive_client_code"
check "a refused code (background)" ends_with 1 "the sign-in code was refused \(invalid_grant\): run \`cirrusvol login --settings $s\` again" \
    "$cirrusvol" mount "$mnt" --settings "$s"
check "a refused code (foreground)" ends_with 1 "the sign-in code was refused" "$cirrusvol" mount "$mnt" --settings "$s" -f
check "the log keeps the details of the refusal" grep -q "ERROR sign-in: .*invalid_grant" "$s/cirrusvol.log"
cv_hold_port || exit 1
closed="http://127.0.0.1:$cv_held_port"
s=$(settings_copy unreachable)
check "a server that cannot be reached" ends_with 1 "cannot reach $closed: Couldn't connect to server" \
    "$cirrusvol" mount "$mnt" --settings "$s" -o "api_host=$closed,accounts_host=$closed"
check "a start that waits for the server says so within a second, and fails within seconds" bash -c "
    start=\$(date +%s)
    '$cirrusvol' mount '$mnt' --settings '$s' -o 'api_host=$closed,accounts_host=$closed' 2>&1 |
        grep -q 'connecting to $closed' && [ \$((\$(date +%s) - start)) -lt 30 ]"
check "a missing certificate authority file" ends_with 1 "certificate authority file /nonexistent/ca.pem \(ca_file\) cannot be read" \
    "$cirrusvol" mount "$mnt" --settings "$s" -o ca_file=/nonexistent/ca.pem
"$build/emulator/cirrusvol-emulator" --listen 127.0.0.1:0 --tls --client-settings "$work/tls" >"$work/tls.out" 2>&1 &
tls_pid=$!
cv_track $tls_pid
cv_within 600 bash -c "[ -s '$work/tls/cirrusvol.conf' ] && grep -q ca_file '$work/tls.out'"
tls_base=$(head -1 "$work/tls.out")
tls_ca=$(sed -n 's/^ca_file //p' "$work/tls.out")
sed -i '/^ca_file/d' "$work/tls/cirrusvol.conf"
check "a server whose certificate authority is not named" ends_with 1 "cannot reach $tls_base: .*needs ca_file" \
    "$cirrusvol" mount "$mnt" --settings "$work/tls"
# SIGTERM with a connection kept open and a request stalled for ten minutes.
tls_ended() { ! cv_running "$tls_pid"; }
tls_stop() {
    curl -s --cacert "$tls_ca" -X POST -d '{"path": "/drive/v2/about", "kind": "stall", "stallMs": 600000}' \
        "$tls_base/_admin/faults" >/dev/null || return 1
    curl -s --cacert "$tls_ca" "$tls_base/drive/v2/about" >/dev/null &
    local client=$!
    # A connection kept alive after its answer, as a mount keeps its own.
    python3 -c 'import http.client, ssl, sys, time
c = http.client.HTTPSConnection("127.0.0.1", int(sys.argv[1]),
                                context=ssl.create_default_context(cafile=sys.argv[2]))
c.request("GET", "/drive/v2/files/root"); c.getresponse().read(); time.sleep(60)' \
        "${tls_base##*:}" "$tls_ca" &
    local idle=$!
    sleep 0.5
    kill -TERM "$tls_pid"
    local ended=0
    cv_within 50 tls_ended && ended=1
    kill "$client" "$idle" 2>/dev/null
    wait "$client" "$idle" 2>/dev/null
    [ "$ended" = 1 ] || { echo "still running 5 s after SIGTERM"; return 1; }
    wait "$tls_pid"
    [ ! -e "$(dirname "$tls_ca")" ] || { echo "$(dirname "$tls_ca") is still there"; return 1; }
}
check "the emulator ends within seconds of SIGTERM, stalls and open connections too, and removes its certificates" tls_stop
admin_token() {
    "$build/emulator/cirrusvol-emulator" --listen 127.0.0.1:0 --admin-token --client-settings "$work/admin" \
        >"$work/admin.out" 2>&1 &
    cv_track $!
    cv_within 600 bash -c "[ -s '$work/admin/emulator_admin_token' ] && [ -s '$work/admin.out' ]"
    local at token status
    at=$(head -1 "$work/admin.out")
    token=$(cat "$work/admin/emulator_admin_token")
    status=$(curl -s -o /dev/null -w '%{http_code}' "$at/_admin/state")
    [ "$status" = 401 ] || { echo "without the token: $status"; return 1; }
    status=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Admin-Token: $token" "$at/_admin/state")
    [ "$status" = 200 ] || { echo "with the token: $status"; return 1; }
    [ "$(stat -c %a "$work/admin/emulator_admin_token")" = 600 ] && [ "$(stat -c %a "$work/admin")" = 700 ]
}
check "the emulator's --admin-token guards /_admin, and the token is in the settings folder only (0700)" admin_token
check "--admin-token without a settings folder is a usage error" ends_with 2 "--admin-token writes the token into --client-settings" \
    "$build/emulator/cirrusvol-emulator" --admin-token
not_mounted() { ! cv_is_mounted; }
check "nothing stayed mounted after the failures" not_mounted

# --- mount options ---
read_only() {
    cv_mount -o ro || return 1
    local refused=0
    touch "$mnt/new" 2>>"$work/ro" || refused=$((refused + 1))
    mkdir "$mnt/dir" 2>>"$work/ro" || refused=$((refused + 1))
    rm "$mnt/Readme.txt" 2>>"$work/ro" || refused=$((refused + 1))
    mv "$mnt/Readme.txt" "$mnt/Moved.txt" 2>>"$work/ro" || refused=$((refused + 1))
    { echo more >> "$mnt/Readme.txt"; } 2>>"$work/ro" || refused=$((refused + 1))
    rmdir "$mnt/Documents" 2>>"$work/ro" || refused=$((refused + 1))
    cat "$work/ro"
    [ "$refused" = 6 ] && [ "$(grep -c 'Read-only file system' "$work/ro")" = 6 ] &&
        grep -q 'Welcome' "$mnt/Readme.txt" && cv_unmount
}
check "-o ro: reading works, every change is refused with EROFS" read_only
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
owners() {
    cv_mount -o uid=65534,gid=65534,umask=027 || return 1
    [ "$(stat -c '%u %g %a' "$mnt" "$mnt/Readme.txt" "$mnt/Documents" | sort -u)" = "65534 65534 750" ] &&
        ls -ln "$mnt" | awk 'NR > 1 && ($3 != 65534 || $4 != 65534) { bad = 1 } END { exit bad }' &&
        cv_unmount
}
check "-o uid, gid and umask show in stat and ls -l" owners
other_users() {
    cv_mount || return 1
    as_nobody ls "$mnt" >/dev/null 2>&1 && { echo "another user reached a mount without allow_other"; return 1; }
    cv_unmount && cv_mount -o allow_other || return 1
    as_nobody ls "$mnt" | grep -q Readme.txt && as_nobody cat "$mnt/Readme.txt" | grep -q Welcome && cv_unmount
}
[ "$(id -u)" = 0 ] && check "-o allow_other lets another user in" other_users
# How many benchmark test files the drive holds, trashed ones included.
benchmark_files() {
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
print(sum(f["title"] == "amiga_benchmark_test.bin" for f in json.load(sys.stdin)["files"]))'
}
control_files_for_the_owner() {
    local before abouts log="$settings/cirrusvol.log"
    before=$(benchmark_files)
    abouts=$(grep -c 'requester "About"' "$log")
    cv_mount -o ro,allow_other || return 1
    as_nobody stat "$mnt/@BENCHMARK" >"$work/theirs.out" 2>&1
    grep -q "No such file" "$work/theirs.out" || { cat "$work/theirs.out"; return 1; }
    as_nobody stat "$mnt/@about" >/dev/null 2>&1
    stat "$mnt/@benchmark" >/dev/null 2>&1
    stat "$mnt/@about" >/dev/null 2>&1
    cv_unmount || return 1
    [ "$(benchmark_files)" = "$before" ] || { echo "a benchmark ran on a read-only mount"; return 1; }
    [ "$(grep -c 'requester "About"' "$log")" = $((abouts + 1)) ] ||
        { echo "@about ran for another user, or not for the owner"; return 1; }
    grep -q 'the benchmark writes a test file and did not run' "$log" || return 1
    cv_mount -o allow_other || return 1
    as_nobody stat "$mnt/@benchmark" >/dev/null 2>&1
    [ "$(benchmark_files)" = "$before" ] || { echo "another user ran a benchmark"; return 1; }
    stat "$mnt/@benchmark" >/dev/null 2>&1
    [ "$(benchmark_files)" = $((before + 1)) ] || { echo "the owner's benchmark did not run"; return 1; }
    cv_unmount
}
[ "$(id -u)" = 0 ] && check "control files run for the mount's owner only, and write nothing on a read-only mount" \
    control_files_for_the_owner

# --- mount(8), /etc/fstab and mount.fuse3 ---
# COMMAND...: mounts cv_mnt through a mount helper's call, with cirrusvol found
# on PATH as mount.fuse3 finds it; the mount lists the drive.
helper_mount() {
    PATH="$build:$PATH" "$@" 9>"$cv_marker" || return 1
    cv_mount_pids=$(cv_marker_holders)
    ls "$mnt" | grep -q Readme.txt
}
# The file system type of cv_mnt's mount, e.g. fuse.cirrusvol.
mount_type() {
    awk -v m="$mnt" '$5 == m { for (i = 6; i < NF; i++) if ($i == "-") print $(i + 1) }' /proc/self/mountinfo
}
fuse3_helper() {
    helper_mount mount.fuse3 cirrusvol "$mnt" -t fuse.cirrusvol \
        -o "rw,nosuid,nodev,ro,settings=$settings,_netdev,noauto,x-systemd.automount" &&
        ! touch "$mnt/x" 2>/dev/null && [ "$(mount_type)" = fuse.cirrusvol ] && cv_unmount
}
check "mount.fuse3 runs cirrusvol as a mount helper with fstab options" fuse3_helper
# mount(8) gives helpers a PATH of its own: "PROGRAM#SOURCE" names the program
# where it is not installed (type fuse.cirrusvol finds it in /usr/local/bin).
mount_t() {
    helper_mount mount -t fuse -o "settings=$settings,allow_other,_netdev,noatime" \
        "$cirrusvol#cirrusvol" "$mnt" &&
        [ "$(mount_type)" = fuse.cirrusvol ] && umount "$mnt" && cv_wait_mount_ended 100 && ! cv_is_mounted
}
[ "$(id -u)" = 0 ] && check "mount -t fuse mounts (and umount unmounts) as an fstab line does" mount_t

# --- sign-in ---
login_settings=$(settings_copy login google_drive_client_code google_drive_access_token google_drive_refresh_token)
sed -i '/^redirect_uri/d' "$login_settings/cirrusvol.conf" # login takes a free port by default
# COMMAND...: starts a login in the background with its input from the fifo
# $work/paste; waits for its consent address (in $consent) and its redirect
# address ($redirect, from the emulator's answer to the consent page).
start_login() {
    rm -f "$work/paste" && mkfifo "$work/paste"
    # A step that goes wrong ends the login in time, rather than the test's.
    "$cirrusvol" login --settings "$login_settings" --no-browser --timeout 120 "$@" <"$work/paste" >"$work/login.out" 2>&1 &
    login_pid=$!
    cv_track "$login_pid"
    exec 7>"$work/paste"
    cv_within 600 grep -q "Waiting for the browser" "$work/login.out"
    consent=$(grep -m1 -o 'http[^ ]*/o/oauth2/auth?[^ ]*' "$work/login.out")
    redirect=$(curl -s -o /dev/null -w '%{redirect_url}' "$consent")
}
end_login() { exec 7>&-; wait "$login_pid"; }
loopback_login() {
    start_login
    [[ "$consent" == *"state="* && "$consent" == *"redirect_uri=http%3A%2F%2F127.0.0.1%3A"* ]] || return 1
    curl -s "$redirect" > "$work/browser.out"
    end_login || return 1
    cat "$work/login.out" "$work/browser.out"
    grep -q 'Signed in to cirrusvol' "$work/browser.out" && [ -s "$login_settings/google_drive_refresh_token" ] &&
        grep -q "^  cirrusvol mount --settings $login_settings MOUNTPOINT\$" "$work/login.out"
}
check "login catches the loopback redirect on a free port and prints the mount command" loopback_login
printed_command_mounts() {
    local cmd
    cmd=$(grep -o 'cirrusvol mount --settings .* MOUNTPOINT' "$work/login.out") || return 1
    eval "$build/${cmd/MOUNTPOINT/$mnt}" 9>"$cv_marker" || return 1
    cv_mount_pids=$(cv_marker_holders)
    ls "$mnt" | grep -q Readme.txt && cv_unmount
}
check "the printed mount command mounts" printed_command_mounts
wrong_state_refused() {
    start_login
    local forged=${redirect/state=/state=forged}
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$forged")" = 400 ] || return 1
    cv_running "$login_pid" || return 1
    curl -s "$redirect" > "$work/browser.out"
    end_login && grep -q "was not taken: it does not belong to this sign-in" "$work/login.out"
}
check "an answer with another state is refused, the right one then taken" wrong_state_refused
pasted_address() {
    start_login
    echo "$redirect" >&7
    end_login && grep -q "^Signed in" "$work/login.out"
}
check "headless: the pasted redirect address signs in" pasted_address
pasted_code() {
    start_login
    local code=${redirect#*code=}
    python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.argv[1]))' "${code%%&*}" >&7
    end_login && grep -q "^Signed in" "$work/login.out"
}
check "headless: the pasted code signs in" pasted_code
# Another user who reads the consent address (state included) makes his own
# consent for it, without the challenge or with one of his own, and delivers
# his code with the right state: the exchange is refused (the proof key), and
# nothing is stored.
foreign_code_refused() {
    local forged status
    for forged in "s/&code_challenge=[^&]*&code_challenge_method=S256//" "s/&code_challenge=[^&]*/\&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM/"; do
        start_login
        status=0
        curl -s "$(curl -s -o /dev/null -w '%{redirect_url}' "$(sed "$forged" <<<"$consent")")" >/dev/null
        end_login || status=$?
        cat "$work/login.out"
        [ "$status" = 1 ] && grep -q "the sign-in code was refused (invalid_grant)" "$work/login.out" &&
            [ ! -e "$login_settings/google_drive_refresh_token" ] || return 1
    done
}
check "a code from another consent, brought with the right state, is refused" foreign_code_refused
# On a desktop the browser's helper is handed a page of the user's own (0600,
# in a folder of its own, 0700) that leads to the consent address: no command
# line on the machine carries the sign-in's state or challenge, which any local
# user reads in /proc. The stand-in helper acts as the browser.
browser_gets_a_page() {
    local bin="$work/desktop" status=0
    rm -rf "$bin" && mkdir -p "$bin" && rm -f "$work"/helper.*
    cat > "$bin/xdg-open" <<'EOS'
#!/bin/sh
out=$HELPER_OUT
printf '%s\n' "$@" > "$out.args"
stat -c '%a' "$1" "${1%/*}" > "$out.modes"
: > "$out.ready"
while [ ! -e "$out.scanned" ]; do sleep 0.05; done
if [ -f "$1" ]; then
    address=$(sed -n 's/.*content="0; url=\([^"]*\)".*/\1/p' "$1" | sed 's/&amp;/\&/g')
else
    address=$1 # an address given as it is (what must not happen)
fi
curl -s "$(curl -s -o /dev/null -w '%{redirect_url}' "$address")" > "$out.browser"
EOS
    chmod +x "$bin/xdg-open"
    rm -f "$work/paste" && mkfifo "$work/paste"
    DISPLAY=:99 PATH="$bin:$PATH" HELPER_OUT="$work/helper" \
        "$cirrusvol" login --settings "$login_settings" --timeout 20 <"$work/paste" >"$work/login.out" 2>&1 &
    login_pid=$!
    cv_track "$login_pid"
    exec 7>"$work/paste"
    cv_within 600 test -e "$work/helper.ready"
    grep -m1 -o 'state=[^&]*' "$work/login.out" | cut -d= -f2 > "$work/state"
    grep -m1 -o 'code_challenge=[^&]*' "$work/login.out" | cut -d= -f2 >> "$work/state"
    # Every process's command line, read by a program whose own carries neither.
    python3 - "$work/state" > "$work/cmdlines" <<'EOS'
import os, sys
secrets = [s.encode() for s in open(sys.argv[1]).read().split()]
assert len(secrets) == 2 and all(len(s) > 16 for s in secrets), secrets
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        line = open(f"/proc/{pid}/cmdline", "rb").read()
    except OSError:
        continue
    if any(s in line for s in secrets):
        print(pid, line.replace(b"\0", b" ").decode(errors="replace"))
EOS
    : > "$work/helper.scanned"
    end_login || status=$?
    cat "$work/login.out" "$work/helper.args" "$work/helper.modes" "$work/cmdlines"
    local page
    page=$(cat "$work/helper.args")
    [ "$status" = 0 ] && [ -e "$work/helper.ready" ] && [ ! -s "$work/cmdlines" ] &&
        [ "$(tr '\n' ' ' < "$work/helper.modes")" = "600 700 " ] &&
        [[ "$page" == "$login_settings/.login-"*/consent.html ]] && [ ! -e "$page" ] &&
        grep -q 'Signed in to cirrusvol' "$work/helper.browser"
}
check "on a desktop the browser is handed a private page: no command line carries the state" browser_gets_a_page
refused_paste() {
    start_login
    echo "garbage-code" >&7
    local status=0
    end_login || status=$?
    cat "$work/login.out"
    [ "$status" = 1 ] && grep -q "the sign-in code was refused (invalid_grant): run \`cirrusvol login --settings $login_settings\` again" "$work/login.out" &&
        [ ! -e "$login_settings/google_drive_client_code" ]
}
check "a refused code is reported at once, and not kept" refused_paste
check "no answer in time ends the login with a clear message" ends_with 1 \
    "no answer came within 1 seconds: run \`cirrusvol login --settings $login_settings\` again" \
    "$cirrusvol" login --settings "$login_settings" --no-browser --timeout 1

# --- installation and the systemd unit ---
dest="$work/dest"
check "cmake --install (as make install) with DESTDIR and a prefix" bash -c "
    DESTDIR='$dest' cmake --install '$build' --prefix /usr/local >/dev/null &&
    for f in bin/cirrusvol bin/cirrusvol-emulator share/cirrusvol/codepages/windows-1250.txt \
             lib/systemd/user/cirrusvol.service share/man/man1/cirrusvol.1; do
        [ -s '$dest/usr/local/'\$f ] || { echo \"missing \$f\"; exit 1; }
    done
    [ -x '$dest/usr/local/bin/cirrusvol' ] &&
    grep -qx 'ExecStart=/usr/local/bin/cirrusvol mount --foreground %h/GoogleDrive' '$dest/usr/local/lib/systemd/user/cirrusvol.service' &&
    grep -qx 'Type=notify' '$dest/usr/local/lib/systemd/user/cirrusvol.service'"
man_page_holds_help() {
    local page="$dest/usr/local/share/man/man1/cirrusvol.1" option
    head -1 "$page" | grep -q '^\.TH CIRRUSVOL 1' || return 1
    # Every option line of the help is in the page (roff writes "-" as "\-").
    for topic in "" mount login; do
        "$cirrusvol" help $topic | grep -o '^  -[-a-zA-Z]*' | while read -r option; do
            grep -qF -- "${option//-/\\-}" "$page" || { echo "$option missing"; return 1; }
        done || return 1
    done
}
check "the man page holds the help" man_page_holds_help
systemd_unit_serves() {
    local home="$work/home" unit="$dest/usr/local/lib/systemd/user/cirrusvol.service" start
    mkdir -p "$home/.config" && cp -r "$settings" "$home/.config/cirrusvol" &&
        rm -rf "$home/.config/cirrusvol/cirrusvol.log" "$home/.config/cirrusvol/.codepages"
    for key in ExecStartPre ExecStart; do
        start=$(sed -n "s/^$key=//p" "$unit")
        start=${start//%h/$home}
        start=${start//\/usr\/local\/bin\/cirrusvol/$dest/usr/local/bin/cirrusvol}
        echo "$start" >> "$work/unit.commands"
    done
    mnt="$home/GoogleDrive" HOME="$home" python3 "$here/notify_service.py" "$work/unit.commands"
}
check "the systemd unit starts the mount, reports readiness, and stops on SIGTERM" systemd_unit_serves

# --- the log ---
log_at_every_level() {
    # One multipart request for the new 9 MiB file: its own progress lines.
    # Closes wait for their uploads (write_back=0): the failed close is logged
    # with the file's name.
    cv_mount --log-level debug --log "$work/debug.log" -o resumable_threshold=16M,retry_seconds=2,write_back=0 ||
        return 1
    head -c 9437184 /dev/urandom > "$work/large.bin"
    cat "$mnt/Readme.txt" >/dev/null && cp "$work/afile" "$mnt/new.txt" && ls -R "$mnt" >/dev/null &&
        cp "$work/large.bin" "$mnt/large.bin" || return 1
    cv_fault '{"path": "/upload/*", "status": 500, "times": 0}'
    head -c 70000 /dev/urandom > "$work/upload.bin"
    ! cp "$work/upload.bin" "$mnt/fails.bin" 2>/dev/null
    cv_no_faults
    cv_unmount || return 1
    cat "$work/debug.log"
    grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\.[0-9]{3} INFO  the drive is mounted on' "$work/debug.log" &&
        grep -Eq 'DEBUG HTTP GET /drive/v2/files 200, [0-9]+ bytes, [0-9]+ ms' "$work/debug.log" &&
        grep -q 'DEBUG dos: ACTION_LOCATE_OBJECT name:' "$work/debug.log" &&
        ! grep -Eq 'lock:[0-9a-f]{8}' "$work/debug.log" &&
        grep -q 'WARN  HTTP POST /upload/drive/v2/files answered 500' "$work/debug.log" &&
        grep -q 'INFO  close /fails.bin: ' "$work/debug.log" &&
        grep -q "INFO  upload of 'large.bin': 50% of 9.0 MiB" "$work/debug.log" &&
        [ "$(grep -c "upload of 'large.bin'" "$work/debug.log")" -le 4 ]
}
check "--log FILE takes levelled, timestamped lines; failures name the file; large transfers show progress" \
    log_at_every_level
foreground_log() {
    "$cirrusvol" mount "$mnt" --settings "$settings" -f --log "$work/fg.log" 9>"$cv_marker" 2>"$work/fg.err" &
    cv_track $!
    cv_within 600 cv_is_mounted || return 1
    cv_mount_pids=$(cv_marker_holders)
    cv_unmount && grep -q 'INFO  the drive is mounted on' "$work/fg.log" && ! grep -q 'INFO' "$work/fg.err"
}
check "--log FILE also in the foreground" foreground_log
# -v in the foreground shows the running transfers on the terminal: plain lines
# when standard error is no terminal (a start, the quarters, the end), rows
# redrawn in place on one (under script(1)); never a line per chunk. Every
# request answers 0.7 s late, so each transfer runs while the view looks.
view_run() { # OUT [script]: a foreground -v mount, a 20 MiB upload, >> and a read
    local out=$1
    cv_fault '{"path": "*", "kind": "stall", "stallMs": 700, "times": 0}'
    local command=("$cirrusvol" mount "$mnt" --settings "$settings" -f -v -o cache_max_size=0,resumable_threshold=1M)
    if [ "${2:-}" = script ]; then
        script -qfec "${command[*]}" /dev/null > "$out" 2>&1 9>"$cv_marker" &
    else
        "${command[@]}" 9>"$cv_marker" 2>"$out" &
    fi
    cv_track $!
    local status=0
    cv_within 600 cv_is_mounted || { echo "not mounted within a minute"; status=1; }
    cv_mount_pids=$(cv_marker_holders)
    head -c $((20 * 1048576)) /dev/urandom > "$work/view.bin"
    # The upload runs from the queue (sync waits for it); then >> downloads
    # the stored file first.
    cp "$work/view.bin" "$mnt/view.bin" && cv_sync && echo more >> "$mnt/view.bin" && echo more >> "$work/view.bin" &&
        cmp "$work/view.bin" "$mnt/view.bin" || status=1
    cv_no_faults
    cv_unmount || status=1
    return $status
}
foreground_view_plain() {
    view_run "$work/view.err" || return 1
    grep -E '^(upload|download) +view.bin: ' "$work/view.err" > "$work/view.lines"
    cat "$work/view.lines"
    grep -Eq '^upload   view.bin: [0-9.]+ of 20.0 MiB \([0-9]+%\), [0-9.]+ [KM]iB/s' "$work/view.lines" &&
        grep -Eq '^upload   view.bin: 20.0 MiB in [0-9.]+ s, [0-9.]+ [KM]iB/s$' "$work/view.lines" &&
        grep -Eq '^download view.bin: [0-9.]+ of 20.0 MiB' "$work/view.lines" &&
        grep -Eq '^download view.bin: 20.0 MiB in [0-9.]+ s' "$work/view.lines" &&
        [ "$(wc -l < "$work/view.lines")" -le 24 ] && ! grep -q $'\e' "$work/view.err"
}
check "-v in the foreground, no terminal: a plain line per start, quarter and end of a transfer" foreground_view_plain
foreground_view_terminal() {
    view_run "$work/view.tty" script || return 1
    # Rows drawn in place: a row, then the sequence that erases the rows before.
    grep -aq $'upload   view.bin: [0-9.]* of 20.0 MiB' "$work/view.tty" &&
        grep -aq $'\e\[1A\e\[J' "$work/view.tty" &&
        grep -aEq 'upload   view.bin: 20.0 MiB in [0-9.]+ s' "$work/view.tty" &&
        grep -aq 'INFO  the drive is mounted on' "$work/view.tty"
}
check "-v in the foreground on a terminal: the transfers' rows are redrawn in place" foreground_view_terminal
check "no token, secret or code in any log or output" python3 "$here/log_secrets.py" "$base" "$settings" \
    --secret-file "$work/first.code" "$work/debug.log" "$work/fg.log" "$work/login.out" \
    "$work/refused/cirrusvol.log" "$work/unreachable/cirrusvol.log" "$settings/cirrusvol.log"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
