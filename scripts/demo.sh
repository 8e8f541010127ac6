#!/usr/bin/env bash
# The demo: the emulator serves its sample drive, cirrusvol mounts it, and a
# short tour uses it with ordinary commands. With --keep the mount stays until
# Enter is pressed.
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
keep=${2:-}
work=$(mktemp -d /tmp/cirrusvol-demo-XXXXXX)
mnt="$work/GoogleDrive"; settings="$work/settings"; mkdir -p "$mnt"
emulator_pid=""

finish() {
    fusermount3 -u "$mnt" 2>/dev/null
    for _ in $(seq 50); do pgrep -f "^[^ ]*cirrusvol mount $mnt" >/dev/null || break; sleep 0.1; done
    [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null && wait "$emulator_pid" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

step() { # shows a command, runs it, shows what it printed
    printf '\n\033[1m$ %s\033[0m\n' "$*"
    (cd "$mnt" && bash -c "$*") 2>&1 | sed 's/^/  /'
}

"$build/emulator/cirrusvol-emulator" --listen 127.0.0.1:0 --seed demo --client-settings "$settings" >"$work/emulator.out" 2>&1 &
emulator_pid=$!
for _ in $(seq 100); do [ -s "$work/emulator.out" ] && break; sleep 0.05; done
echo "emulator: $(head -n1 "$work/emulator.out") (a Drive API v2 and OAuth2 emulator with a sample drive)"
echo "export_preferences = txt, csv" >> "$settings/cirrusvol.conf"

if ! "$build/cirrusvol" mount "$mnt" --settings "$settings"; then
    echo "the mount failed"; exit 1
fi
echo "mounted on $mnt"

head -c 1500000 /dev/urandom > "$work/photo.raw"
step "ls -l"
step "cat Readme.txt"
step "ls -l Documents Forty | head -n 12"
step "cat 'Documents/Project plan'   # a native document, exported as text"
step "cp $work/photo.raw Photos/ && ls -l Photos"
step "cp Photos/photo.raw $work/back.raw && cmp $work/photo.raw $work/back.raw && echo 'the bytes came back unchanged'"
step "mkdir -p Archive/2026 && mv Photos/photo.raw Archive/2026/ && ls -lR Archive"
step "rm Archive/2026/photo.raw && rmdir Archive/2026 && ls Archive"
step "echo 'overwrite?' > Readme.txt   # existing files are never overwritten"
step "df -h ."
step "du -sh Photos"

if [ "$keep" = "--keep" ]; then
    printf '\nThe drive stays mounted on %s. Explore it from another shell; press Enter here to unmount.\n' "$mnt"
    read -r _
fi
printf '\nunmounting\n'
