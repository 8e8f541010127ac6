#!/usr/bin/env bash
# End-to-end: saves and scratch files, with write-back on and off. However a
# program saves a file this mount wrote (a new file renamed over it, `sed -i`,
# a backup name removed or kept after the file is written anew, a backup
# copy kept, vim writing in place), the drive keeps its id and folder with one revision
# more for each save and, with write-back, nothing new in the trash (without
# it, the temporary file was sent at its close and goes there). A rename of a
# file not written here over another still trashes the target. Scratch files
# (an editor's swap file, sqlite's journals, fsynced and removed at once) never
# reach the trash under write-back, while a file removed later, or one that
# was on the drive before, does. Every check reads the emulator's state.
# Usage: saves_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" saves
work=$cv_work; mnt=$cv_mnt
check() { cv_check "$@"; }

cv_start_emulator --seed demo --state "$work/state" || exit 1
base=$cv_base
# drive FIELDS [FILTER]: one line per file on the drive ("id title ..."), from
# the emulator's state; FILTER is a Python condition on f.
drive() {
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
fields, cond = sys.argv[1].split(","), sys.argv[2] if len(sys.argv) > 2 else "True"
for f in json.load(sys.stdin)["files"]:
    if eval(cond):
        print(" ".join(str(f[k]) for k in fields))' "$@"
}
trashed_count() { drive id 'f["trashed"]' | wc -l; }
md5() { md5sum | cut -d' ' -f1; }
export -f drive trashed_count md5
export base

# How programs save doc (a file this mount wrote, in the current folder), one
# way a line: rename-over writes a new file and renames it over the old one (a
# desktop program's `.doc.tmp`); sed -i does the same under a name of its own;
# backup renames the file to doc~, writes it anew and removes the backup (vim
# with backupcopy=no); backup-kept does the same and keeps doc~ (an editor
# keeping its backups; with write-back only); copy-backup writes a copy of it
# to doc~, which stays, and writes it in place (an editor keeping file~; dd
# writes the bytes, where cp would have the drive copy it); vim writes in
# place with its swap file.
save_rename_over() { printf '%s\n' "$2" >".$1.tmp" && mv ".$1.tmp" "$1"; }
save_sed() { sed -i "s/.*/$2/" "$1"; }
save_backup() { mv "$1" "$1~" && printf '%s\n' "$2" >"$1" && rm "$1~"; }
save_backup_kept() { mv "$1" "$1~" && printf '%s\n' "$2" >"$1"; }
save_copy_backup() { dd if="$1" of="$1~" status=none && printf '%s\n' "$2" >"$1"; }
save_vim() { vim -N -u NONE -i NONE -es "$1" <<<"%s/.*/$2/"$'\nwq' >/dev/null 2>&1; }
patterns=(rename_over sed backup backup_kept copy_backup vim)

# saves MODE: each pattern saves its own file twice in folder m$MODE, checked
# on the drive after each save: the same id, one revision more, the content,
# nothing new in the trash, no temporary name on the drive (but the backup
# copy-backup keeps).
saves() {
    local dir="$mnt/m$1" p n id revs trash title step tmp_trash extra dated
    mkdir "$dir"
    for p in "${patterns[@]}"; do
        # A backup kept under its name keeps the id with write-back alone.
        [ "$p" = backup_kept ] && [ "$1" = 0 ] && continue
        title="doc-$p-$1.txt"
        # The shell's `>` on the file itself closes it once while still empty
        # (the descriptor it moves to 1): without write-back each close is sent.
        step=1
        [ "$1" = 0 ] && [ "$p" = copy_backup ] && step=2
        # Without write-back the temporary file was sent at its close: its name
        # then goes to the trash (and vim's swap files, three each session).
        tmp_trash=0
        [ "$1" = 0 ] && case $p in rename_over | sed | backup) tmp_trash=1 ;; vim) tmp_trash=3 ;; esac
        printf 'first\n' >"$dir/$title"
        cv_fsync "$dir/$title"
        id=$(drive id "f['title'] == '$title' and not f['trashed']")
        for n in 1 2; do
            revs=$(drive revisions "f['id'] == '$id'")
            trash=$(trashed_count)
            # Saves a person makes are seconds apart: the file just saved is
            # no scratch file when the next save renames it to the backup.
            [ "$p" = backup_kept ] && sleep 2.1
            dated=$(drive modifiedDate "f['id'] == '$id'")
            (cd "$dir" && "save_$p" "$title" "save $n")
            check "write_back=$1 $p: the mount shows save $n" grep -qx "save $n" "$dir/$title"
            cv_fsync "$dir/$title"
            # make and editors compare dates: the saved file is dated as its
            # new content, on the drive and on the mount, a kept backup as the
            # old one.
            check "write_back=$1 $p: save $n dates the file as its new content" \
                bash -c "[[ \"\$(drive modifiedDate \"f['id'] == '$id'\")\" > '$dated' ]]"
            check "write_back=$1 $p: the mount shows the drive's date after save $n" \
                bash -c "[ \"\$(stat -c %Y '$dir/$title')\" = \"\$(drive modifiedDate \"f['id'] == '$id'\" |
                    python3 -c 'import datetime, sys; print(int(datetime.datetime.fromisoformat(sys.stdin.read().strip().replace(\"Z\", \"+00:00\")).timestamp()))')\" ]"
            if [ "$p" = backup_kept ]; then
                cv_fsync "$dir/$title~"
                check "write_back=$1 $p: the backup of save $n keeps the date of its bytes" \
                    bash -c "[ \"\$(drive modifiedDate \"f['title'] == '$title~' and not f['trashed']\")\" = '$dated' ]"
            fi
            check "write_back=$1 $p: save $n keeps the id, with its content, $step revision(s) more" \
                bash -c "[ \"\$(drive id,md5,revisions \"f['title'] == '$title' and not f['trashed']\")\" = \
                    \"$id $(printf 'save %d\n' "$n" | md5) $((revs + step))\" ]"
            # The second save through a kept backup replaces the first backup.
            extra=0
            [ "$p" = backup_kept ] && [ "$n" = 2 ] && extra=1
            check "write_back=$1 $p: save $n puts $((tmp_trash + extra)) file(s) in the trash" \
                bash -c "[ \$(trashed_count) = $((trash + tmp_trash + extra)) ]"
        done
    done
    check "write_back=$1: no temporary name reached the drive" \
        bash -c "! drive title 'not f[\"trashed\"]' | grep -E '^(\\..*\\.tmp|sed.*|doc-(rename_over|sed|backup|vim)-.\\.txt~|4913|\\..*\\.sw.)\$'"
    cv_fsync "$dir/doc-copy_backup-$1.txt~"
    check "write_back=$1: the backup an editor keeps is on the drive" \
        bash -c "[ \"\$(drive md5 \"f['title'] == 'doc-copy_backup-$1.txt~' and not f['trashed']\")\" = \
            $(printf 'save 1\n' | md5) ]"

    # A file that was not written here, renamed over another: the target goes
    # to the trash, the source keeps its id under the new name.
    local a b
    a=$(drive id 'f["title"] == "old-a.txt" and not f["trashed"]')
    b=$(drive id 'f["title"] == "old-b.txt" and not f["trashed"]')
    mv "$mnt/old-a.txt" "$mnt/old-b.txt"
    check "write_back=$1: mv of a stored file over another trashes the target" \
        bash -c "[ \"\$(drive id,title,trashed 'f[\"id\"] in (\"$a\", \"$b\")' | sort)\" = \
            \"\$(printf '%s\n' '$a old-b.txt False' '$b old-b.txt True' | sort)\" ]"
}

# TITLE TEXT: a file put on the drive by another client (curl with a token of
# its own), so that this mount did not write it.
seed_file() {
    local id
    id=$(curl -s -H "$auth" -H 'Content-Type: application/json' -d "{\"title\": \"$1\"}" \
        "$base/drive/v2/files" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
    printf '%s' "$2" | curl -s -H "$auth" -H 'Content-Type: application/octet-stream' -T - \
        "$base/upload/drive/v2/files/$id?uploadType=media" -o /dev/null
}
# old-a.txt and old-b.txt are on the drive before each mount.
seed_pair() {
    seed_file old-a.txt $'a\n'
    seed_file old-b.txt $'b\n'
}
auth=$(cv_own_bearer)

seed_pair
cv_mount -o poll_interval=1,write_back=1,write_back_delay=2 || exit 1
saves 1

# --- an editor keeping its backup saves twice within the write-back delay ---
printf 'first\n' >"$mnt/quick.txt"
cv_fsync "$mnt/quick.txt"
quick_id=$(drive id "f['title'] == 'quick.txt' and not f['trashed']")
trash_before=$(trashed_count)
sleep 2.1 # the file is no scratch file when the saves begin
for n in 1 2; do mv "$mnt/quick.txt" "$mnt/quick.txt~" && printf 'save %d\n' "$n" >"$mnt/quick.txt"; done
check "two kept-backup saves in a row: the mount shows the last and its backup" \
    bash -c "grep -qx 'save 2' '$mnt/quick.txt' && grep -qx 'save 1' '$mnt/quick.txt~'"
cv_sync
check "two kept-backup saves in a row keep the id, with the last content" \
    bash -c "[ \"\$(drive id,md5 \"f['title'] == 'quick.txt' and not f['trashed']\")\" = \
        \"$quick_id $(printf 'save 2\n' | md5)\" ]"
check "and the backup on the drive holds the save before" \
    bash -c "[ \"\$(drive md5 \"f['title'] == 'quick.txt~' and not f['trashed']\")\" = \
        $(printf 'save 1\n' | md5) ]"
check "and nothing of them is in the trash" bash -c "[ \$(trashed_count) = $trash_before ]"

# --- scratch files: a vim session and 200 sqlite transactions ---
trash_before=$(trashed_count)
printf 'notes\n' >"$mnt/notes.txt"
cv_fsync "$mnt/notes.txt"
# vim keeps its swap file while it runs (and fsyncs it); a pause lets it write.
vim -N -u NONE -i NONE -es "$mnt/notes.txt" <<<$'sleep 3\ns/notes/edited/\nwq' >/dev/null 2>&1
check "vim edited the file" grep -qx edited "$mnt/notes.txt"
{
    echo "create table t(x);"
    for i in $(seq 1 200); do echo "begin; insert into t values($i); commit;"; done
} | sqlite3 "$mnt/db.sqlite"
check "the database holds its 200 rows" \
    bash -c "[ \$(sqlite3 '$mnt/db.sqlite' 'select count(*) from t') = 200 ]"
cv_fsync "$mnt/db.sqlite"
check "a vim edit and 200 sqlite transactions leave nothing in the trash" \
    bash -c "[ \$(trashed_count) = $trash_before ]"
check "and no journal or swap file is left on the drive" \
    bash -c "! drive title | grep -E '(-journal|\\.swp|\\.swx)\$'"
check "the database is on the drive" bash -c "drive title,trashed | grep -qx 'db.sqlite False'"

# --- what is removed later, or was on the drive before, goes to the trash ---
printf 'kept a while\n' >"$mnt/later.txt"
cv_fsync "$mnt/later.txt"
sleep 2.5
rm "$mnt/later.txt"
check "a file made here and removed after the write-back delay goes to the trash" \
    bash -c "drive title,trashed | grep -qx 'later.txt True'"
rm "$mnt/old-a.txt" 2>/dev/null # the mv above gave its id the name old-b.txt
rm "$mnt/old-b.txt"
check "a file that was on the drive before goes to the trash" \
    bash -c "[ \$(drive title,trashed | grep -cx 'old-b.txt True') = 2 ]"
cv_unmount || exit 1

seed_pair
cv_mount -o poll_interval=1,write_back=0,write_back_delay=2 || exit 1
saves 0
cv_report
