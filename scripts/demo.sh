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
step "cat 'Documents/Project plan.txt'   # a native document, exported in its kind's format"
step "ls -l 'Documents/Project plan.txt'   # its size is the export's from now on"
step "ls Twins; cat Twins/*   # two files of the same name, each reachable"
step "cp $work/photo.raw Photos/ && ls -l Photos"
step "cp Photos/photo.raw $work/back.raw && cmp $work/photo.raw $work/back.raw && echo 'the bytes came back unchanged'"
step "mkdir -p Archive/2026 && mv Photos/photo.raw Archive/2026/ && ls -lR Archive"
step "rm Archive/2026/photo.raw && rmdir Archive/2026 && ls Archive"
step "echo 'a line added' >> Readme.txt && sed -i 's/a line added/a line edited in place/' Readme.txt && tail -n 1 Readme.txt"
step "touch -d 2001-02-03T04:05:06 Readme.txt && ls -l --time-style=long-iso Readme.txt   # dates are kept"

# Another client of the same drive adds a file; a poll (every 60 s, or at once
# on SIGUSR1) shows it.
printf '\n\033[1m# another client adds "From elsewhere.txt" to the drive\033[0m\n'
token=$(curl -sf -X POST --data-binary "" "$cv_base/_admin/tokens")
id=$(curl -sf "$cv_base/drive/v2/files" -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    --data-binary '{"title": "From elsewhere.txt"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
echo "written by another client" | curl -sf -X PUT "$cv_base/upload/drive/v2/files/$id?uploadType=media" \
    -H "Authorization: Bearer $token" -H "Content-Type: text/plain" --data-binary @- >/dev/null
step "kill -USR1 $cv_mount_pids && timeout 60 sh -c 'until [ -e \"From elsewhere.txt\" ]; do sleep 0.1; done' &&
    cat 'From elsewhere.txt'   # SIGUSR1 asks for a poll now; it shows once the poll is done"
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
