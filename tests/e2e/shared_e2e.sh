#!/usr/bin/env bash
# End-to-end: shared drives and what others shared, through a real FUSE mount
# against the emulator. Two shared drives and another user's files and folder
# are staged; they are listed, read, written, renamed and changed elsewhere
# (seen after a poll); a reader's file refuses writes before any upload; the
# volume's own folders refuse changes; a folder of the user's own named
# "Shared drives" stays reachable; root=shared:NAME mounts one drive.
# Usage: shared_e2e.sh BUILD_DIR
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=scripts/lib.sh
source "$here/../../scripts/lib.sh"
cv_setup "${1:?build folder}" shared
mnt=$cv_mnt
# The drive's side, once what the mount queued is there.
side() { cv_sync 2>/dev/null; python3 "$here/shared_side.py" "$cv_base" "$cv_settings" "$@"; }

cv_start_emulator --seed empty || exit 1
# The token file exists once the mount signed in; staging uses the mount's token.
cv_mount -o poll_interval=0 || { echo "FAIL mount"; exit 1; }

team_a=$(side drive "Team A") && team_b=$(side drive "Team B") || { echo "FAIL staging"; exit 1; }
plans=$(side mkdir Plans "$team_a")
report=$(side put report.txt "$plans" $'quarterly figures\n')
side put readme.txt "$team_b" $'team b notes\n' >/dev/null
bob_file=$(side share from-bob.txt $'hello from bob\n' writer)
bob_readonly=$(side share look-only.txt $'do not touch\n' reader)
bob_folder=$(side share-folder "Bob's folder" writer)
bob_inside=$(side share inside.txt $'inside the shared folder\n' writer "$bob_folder")
own=$(side mine-mkdir "Shared drives")
side mine-put mine.txt "$own" $'my own file\n'

# Wait until COMMAND succeeds, asking the mount to poll the drive each time.
after_polls() {
    local i
    for ((i = 0; i < 50; i++)); do
        "$@" 2>/dev/null && return 0
        # shellcheck disable=SC2086 # one word per pid
        kill -USR1 $cv_mount_pids
        sleep 0.2
    done
    "$@"
}

root_shows_own_folders_and_keeps_the_users() {
    ls "$mnt" > "$cv_work/root.ls" || return 1
    grep -qx "Shared drives" "$cv_work/root.ls" && grep -qx "Shared with me" "$cv_work/root.ls" &&
        grep -qx "Shared drives (2)" "$cv_work/root.ls" || { cat "$cv_work/root.ls"; return 1; }
    [ "$(cat "$mnt/Shared drives (2)/mine.txt")" = "my own file" ]
}

drives_list_and_read() {
    [ "$(ls "$mnt/Shared drives" | tr '\n' '|')" = "Team A|Team B|" ] || return 1
    [ "$(cat "$mnt/Shared drives/Team A/Plans/report.txt")" = "quarterly figures" ] &&
        [ "$(cat "$mnt/Shared drives/Team B/readme.txt")" = "team b notes" ]
}

drive_writes_reach_the_drive() {
    local made
    printf 'new plan\n' > "$mnt/Shared drives/Team A/Plans/new.txt" || return 1
    printf 'revised figures\n' > "$mnt/Shared drives/Team A/Plans/report.txt" || return 1
    mkdir "$mnt/Shared drives/Team B/Archive" || return 1
    made=$(side find new.txt) || return 1
    [ "$(side field "$made" parent)" = "$plans" ] && [ "$(side field "$made" driveId)" = "$team_a" ] &&
        side content-is "$made" $'new plan\n' && side content-is "$report" $'revised figures\n' &&
        [ "$(side field "$(side find Archive)" driveId)" = "$team_b" ]
}

rsync_twice_and_cp_out_of_a_drive() {
    local tree=$cv_work/tree synced="$mnt/Shared drives/Team A/Synced" id name
    mkdir -p "$tree/sub" && printf 'one\n' > "$tree/one.txt" && printf 'two\n' > "$tree/sub/two.txt"
    rsync -a "$tree/" "$synced/" && diff -r "$tree" "$synced" || return 1
    rsync -a -i --stats "$tree/" "$synced/" > "$cv_work/rsync.out" &&
        grep -q 'Number of regular files transferred: 0' "$cv_work/rsync.out" || {
        cat "$cv_work/rsync.out"
        return 1
    }
    for name in one.txt two.txt; do
        id=$(side find "$name") && [ "$(side field "$id" driveId)" = "$team_a" ] || return 1
    done
    side content-is "$(side find two.txt)" $'two\n' && [ "$(side field "$(side find sub)" driveId)" = "$team_a" ] || return 1
    # Out of the drive into My Drive, and out of Shared with me: ordinary copies.
    cp "$synced/one.txt" "$mnt/one-copy.txt" && cp "$mnt/Shared with me/look-only.txt" "$mnt/look-copy.txt" ||
        return 1
    id=$(side find one-copy.txt) && [ "$(side field "$id" driveId)" = "" ] &&
        side content-is "$id" $'one\n' && side content-is "$(side find look-copy.txt)" $'do not touch\n'
}

copy_within_a_drive_is_made_on_the_drive() {
    local synced="$mnt/Shared drives/Team A/Synced" id
    side forget-requests
    cp "$synced/one.txt" "$synced/one-again.txt" || return 1
    side asked POST /copy "supportsAllDrives=true" && ! side asked PUT /upload/ "" &&
        ! side asked POST /upload/ "" || return 1
    id=$(side find one-again.txt) && [ "$(side field "$id" driveId)" = "$team_a" ] &&
        side content-is "$id" $'one\n'
}

removed_in_a_drive_is_in_the_trash_and_restored() {
    local synced="$mnt/Shared drives/Team A/Synced" id
    id=$(side find one-again.txt) || return 1
    # A file made here and removed within write_back_delay of its close goes
    # for good (a scratch file): this one is older.
    sleep 2.2
    rm "$synced/one-again.txt" && [ "$(side field "$id" trashed)" = "True" ] || return 1
    [ "$(cat "$mnt/.Trash/one-again.txt")" = "one" ] || return 1
    mv "$mnt/.Trash/one-again.txt" "$synced/" || return 1
    [ "$(side field "$id" trashed)" = "False" ] && [ "$(side field "$id" driveId)" = "$team_a" ] &&
        [ "$(cat "$synced/one-again.txt")" = "one" ]
}

drive_rename_reaches_the_drive() {
    mv "$mnt/Shared drives/Team A/Plans/report.txt" "$mnt/Shared drives/Team A/Plans/report-2027.txt" || return 1
    mv "$mnt/Shared drives/Team A/Plans/new.txt" "$mnt/Shared drives/Team A/new.txt" || return 1
    [ "$(side field "$report" title)" = "report-2027.txt" ] &&
        [ "$(side field "$(side find new.txt)" parent)" = "$team_a" ]
}

drive_changes_elsewhere_show_after_a_poll() {
    side rename "$report" "renamed-elsewhere.txt" || return 1
    side put "added-elsewhere.txt" "$team_b" $'from another client\n' >/dev/null || return 1
    after_polls test -e "$mnt/Shared drives/Team A/Plans/renamed-elsewhere.txt" || return 1
    [ ! -e "$mnt/Shared drives/Team A/Plans/report-2027.txt" ] &&
        [ "$(cat "$mnt/Shared drives/Team B/added-elsewhere.txt")" = "from another client" ]
}

shared_with_me_lists_and_reads() {
    [ "$(ls "$mnt/Shared with me" | sort | tr '\n' '|')" = "Bob's folder|from-bob.txt|look-only.txt|" ] ||
        { ls -la "$mnt/Shared with me"; return 1; }
    [ "$(cat "$mnt/Shared with me/from-bob.txt")" = "hello from bob" ] &&
        [ "$(cat "$mnt/Shared with me/look-only.txt")" = "do not touch" ] &&
        [ "$(cat "$mnt/Shared with me/Bob's folder/inside.txt")" = "inside the shared folder" ]
}

shared_writer_file_is_written_and_renamed() {
    printf 'edited here\n' > "$mnt/Shared with me/from-bob.txt" || return 1
    side content-is "$bob_file" $'edited here\n' || return 1
    mv "$mnt/Shared with me/from-bob.txt" "$mnt/Shared with me/from-bob-edited.txt" || return 1
    [ "$(side field "$bob_file" title)" = "from-bob-edited.txt" ]
}

reader_file_is_refused_before_any_upload() {
    local out
    side forget-requests
    [ "$(stat -c %A "$mnt/Shared with me/look-only.txt")" = "-r--r--r--" ] &&
        [ "$(stat -c %A "$mnt/Shared with me/from-bob-edited.txt")" = "-rw-r--r--" ] &&
        [ "$(stat -c %A "$mnt/Shared with me")" = "dr-xr-xr-x" ] &&
        [ "$(stat -c %A "$mnt/Shared drives/Team A")" = "drwxr-xr-x" ] || return 1
    out=$( { printf 'overwrite\n' > "$mnt/Shared with me/look-only.txt"; } 2>&1) && return 1
    echo "$out" | grep -q "Permission denied" || { echo "$out"; return 1; }
    out=$( { printf 'more\n' >> "$mnt/Shared with me/look-only.txt"; } 2>&1) && return 1
    echo "$out" | grep -q "Permission denied" || { echo "$out"; return 1; }
    ! side asked PUT "$bob_readonly" "" && ! side asked POST /upload/ "" &&
        side content-is "$bob_readonly" $'do not touch\n'
}

shared_changes_elsewhere_show_after_a_poll() {
    side owner-rename "$bob_inside" "renamed-by-bob.txt" || return 1
    side rewrite "$bob_file" $'changed by another client\n' || return 1
    after_polls test -e "$mnt/Shared with me/Bob's folder/renamed-by-bob.txt" || return 1
    after_polls grep -qx "changed by another client" "$mnt/Shared with me/from-bob-edited.txt" &&
        [ ! -e "$mnt/Shared with me/Bob's folder/inside.txt" ]
}

moving_out_of_shared_with_me_adds_to_my_drive() {
    side forget-requests
    mv "$mnt/Shared with me/look-only.txt" "$mnt/look-only.txt" || return 1
    [ "$(side field "$bob_readonly" parent)" = "$(side field "$own" parent)" ] &&
        side asked PATCH "$bob_readonly" "addParents=" && [ -e "$mnt/look-only.txt" ] &&
        [ ! -e "$mnt/Shared with me/look-only.txt" ]
}

# COMMAND...: fails with "Permission denied".
refused() {
    local out
    out=$("$@" 2>&1) && { echo "$* succeeded"; return 1; }
    echo "$out" | grep -q "Permission denied" || { echo "$*: $out"; return 1; }
}

own_folders_refuse_changes() {
    refused mkdir "$mnt/Shared drives/New Drive" && refused rmdir "$mnt/Shared with me" &&
        refused touch "$mnt/Shared with me/new.txt" &&
        refused mv "$mnt/Shared drives" "$mnt/Elsewhere" &&
        refused mv "$mnt/Shared drives (2)/mine.txt" "$mnt/Shared with me/" &&
        refused mv "$mnt/Shared drives/Team B" "$mnt/Shared drives/Team C" &&
        refused rmdir "$mnt/Shared drives/Team B" || return 1
    [ "$(side field "$team_b" title)" = "Team B" ] && [ -e "$mnt/Shared drives/Team B/readme.txt" ]
}

cv_check "the root shows Shared drives and Shared with me, and the user's folder of that name" \
    root_shows_own_folders_and_keeps_the_users
cv_check "shared drives are listed and read" drives_list_and_read
cv_check "files written into shared drives reach them" drive_writes_reach_the_drive
cv_check "rsync -a twice into a shared drive, cp out of it and out of Shared with me" \
    rsync_twice_and_cp_out_of_a_drive
cv_check "cp within a shared drive is one copy on the drive" copy_within_a_drive_is_made_on_the_drive
cv_check "rm in a shared drive goes to .Trash, and mv restores it" \
    removed_in_a_drive_is_in_the_trash_and_restored
cv_check "renames and moves in a shared drive reach it" drive_rename_reaches_the_drive
cv_check "changes made elsewhere in shared drives show after a poll" \
    drive_changes_elsewhere_show_after_a_poll
cv_check "shared with me lists files and folders and reads them" shared_with_me_lists_and_reads
cv_check "a writer's shared file is written and renamed" shared_writer_file_is_written_and_renamed
cv_check "a reader's shared file refuses writes before any upload" \
    reader_file_is_refused_before_any_upload
cv_check "shared items changed by their owner and by another client show after a poll" \
    shared_changes_elsewhere_show_after_a_poll
cv_check "moving out of Shared with me adds to My Drive" moving_out_of_shared_with_me_adds_to_my_drive
cv_check "the volume's own folders refuse changes with EACCES" own_folders_refuse_changes

cv_unmount || echo "FAIL unmount"

# COMMAND...: runs with the volume mounted with OPTIONS ($1), then unmounts
# whatever the outcome.
mounted_with() {
    local options=$1 status
    shift
    cv_mount -o "$options" || return 1
    "$@"
    status=$?
    cv_unmount || return 1
    return $status
}

one_drive_as_root() {
    [ "$(ls "$mnt" | sort | tr '\n' '|')" = "Archive|added-elsewhere.txt|readme.txt|" ] ||
        { ls "$mnt"; return 1; }
    printf 'at the root\n' > "$mnt/top.txt" || return 1
    [ "$(side field "$(side find top.txt)" parent)" = "$team_b" ] &&
        [ "$(side field "$(side find top.txt)" driveId)" = "$team_b" ]
}

folder_by_id_as_root() {
    [ "$(ls "$mnt" | tr '\n' '|')" = "renamed-elsewhere.txt|" ] || { ls "$mnt"; return 1; }
    [ ! -e "$mnt/Shared drives" ] && [ "$(cat "$mnt/renamed-elsewhere.txt")" = "revised figures" ]
}

unknown_drive_is_refused_with_its_reason() {
    local out
    out=$(cv_mount -o "root=shared:No Such Drive" 2>&1) && { cv_unmount; return 1; }
    echo "$out" | grep -q "no shared drive named 'No Such Drive'" || { echo "$out"; return 1; }
}

cv_check "root=shared:NAME mounts one shared drive" \
    mounted_with "poll_interval=0,root=shared:Team B" one_drive_as_root
cv_check "root=ID mounts a folder" mounted_with "poll_interval=0,root=$plans" folder_by_id_as_root
cv_check "root=shared: with an unknown drive is refused with the reason" \
    unknown_drive_is_refused_with_its_reason
cv_report
