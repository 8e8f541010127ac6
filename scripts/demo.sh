#!/usr/bin/env bash
# The demo: the emulator serves its sample drive, cirrusvol mounts it, and a
# short tour uses it with ordinary commands. With --keep the mount stays until
# Enter is pressed. Exits 1 when a step of the tour fails.
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cv_setup "${1:-build}" demo GoogleDrive
keep=${2:-}
work=$cv_work; mnt=$cv_mnt; settings=$cv_settings
failed=0

step() { # shows a command, runs it, shows what it printed
    printf '\n\033[1m$ %s\033[0m\n' "$*"
    (cd "$mnt" && bash -c "$*") 2>&1 | sed 's/^/  /' || failed=1
}

cv_start_emulator --seed demo || exit 1
echo "emulator: $cv_base (a Drive API v2 and OAuth2 emulator with a sample drive)"
echo "export_formats = document=txt, spreadsheet=csv" >> "$settings/cirrusvol.conf"

if ! cv_mount; then
    echo "the mount failed"; exit 1
fi
echo "mounted on $mnt"

head -c 1500000 /dev/urandom > "$work/photo.raw"
step "ls -l"
step "cat Readme.txt"
step "ls -l Documents Forty | head -n 12"
step "cat 'Documents/Project plan.txt'   # a native document, exported as text"
step "ls Twins; cat Twins/*   # two files of the same name, each reachable"
step "cp $work/photo.raw Photos/ && ls -l Photos"
step "cp Photos/photo.raw $work/back.raw && cmp $work/photo.raw $work/back.raw && echo 'the bytes came back unchanged'"
step "mkdir -p Archive/2026 && mv Photos/photo.raw Archive/2026/ && ls -lR Archive"
step "rm Archive/2026/photo.raw && rmdir Archive/2026 && ls Archive"
step "echo 'Edited through the mount.' >> Readme.txt && cat Readme.txt"
step "df -h ."
step "du -sh Photos"

if [ "$keep" = "--keep" ]; then
    printf '\nThe drive stays mounted on %s. Explore it from another shell; press Enter here to unmount.\n' "$mnt"
    read -r _
fi
printf '\nunmounting\n'
cv_unmount || failed=1
[ "$failed" -eq 0 ] || echo "a step of the tour failed"
exit "$failed"
