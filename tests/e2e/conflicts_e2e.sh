#!/usr/bin/env bash
# End-to-end: no silent overwrite. A file this mount wrote is changed by
# another client (curl with a token of its own); the mount, which has not seen
# that edit, then writes the file again (shell redirection): the drive keeps the other edit under
# the name and this mount's content beside it as NAME (conflict DATE TIME).EXT
# in the same folder, the log says so and `cirrusvol status` lists it; a change of mode (chmod) of a file
# changed elsewhere is applied to the newer version, whose content stays; with
# write-back off and on. With
# -o conflicts=overwrite the last writer wins. Every check looks at what the
# drive holds (the emulator's state and request log).
# Usage: conflicts_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" conflicts
work=$cv_work; mnt=$cv_mnt
check() { cv_check "$@"; }

cv_start_emulator --seed empty || exit 1
base=$cv_base
auth=$(cv_own_bearer)
# TITLE: the id of the live file so titled.
# TITLE FOLDER: the id of the live file so titled in the folder so titled.
id_of() {
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
files = json.load(sys.stdin)["files"]
folder = next(f["id"] for f in files if f["title"] == sys.argv[2] and not f["trashed"])
print(next(f["id"] for f in files
           if f["title"] == sys.argv[1] and f["parent"] == folder and not f["trashed"]))' "$1" "$2"
}
# PREFIX [FOLDER]: "TITLE|CONTENT-MD5|PARENT" of each live file whose title
# starts so (in the folder of that title, when given).
files_from() {
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
files = json.load(sys.stdin)["files"]
folder = [f["id"] for f in files if len(sys.argv) > 2 and f["title"] == sys.argv[2] and not f["trashed"]]
for f in files:
    if f["title"].startswith(sys.argv[1]) and not f["trashed"] and (not folder or f["parent"] in folder):
        print(f["title"] + "|" + f["md5"] + "|" + f["parent"])' "$@"
}
# TEXT (with backslash escapes): its MD5.
md5_of_text() { printf '%b' "$1" | md5sum | cut -d' ' -f1; }
# ID TEXT (with backslash escapes): another client replaces the file's content.
other_edit() {
    printf '%b' "$2" | curl -s -o /dev/null -w '%{http_code}' -X PUT -H "$auth" \
        -H "Content-Type: text/plain" --data-binary @- "$base/upload/drive/v2/files/$1?uploadType=media"
}
# ID: the statuses of the metadata changes (PATCH) of the file, in order.
patch_statuses() {
    curl -s "$base/_admin/requests" | python3 -c '
import json, sys
print(" ".join(str(r["status"]) for r in json.load(sys.stdin)
               if r["method"] == "PATCH" and r["path"] == "/drive/v2/files/" + sys.argv[1]))' "$1"
}
log="$cv_settings/cirrusvol.log"

# The files of both runs are stored first, through a mount without
# write-back; each run's mount then starts from what the drive holds.
cv_mount -o poll_interval=0 || exit 1
for wb in 0 1; do
    mkdir -p "$mnt/wb$wb"
    printf 'first\n' >"$mnt/wb$wb/notes.txt"
    printf 'a\nb\n' >"$mnt/wb$wb/tool.sh"
done
check "the files are stored" cv_unmount

for wb in 0 1; do
    cv_mount -o poll_interval=0,write_back=$wb,write_back_delay=0 || exit 1
    d="$mnt/wb$wb"
    ls -l "$d" >/dev/null
    notes=$(id_of notes.txt "wb$wb")
    check "wb=$wb: another client's edit is stored" test "$(other_edit "$notes" 'theirs\n')" = 200

    printf 'mine\n' >"$d/notes.txt"
    cv_fsync "$d/notes.txt"
    check "wb=$wb: the other edit stays under the name" bash -c "
        $(declare -f files_from); base=$base
        files_from notes.txt wb$wb | grep -qx 'notes.txt|$(md5_of_text 'theirs\n')|.*'"
    check "wb=$wb: this mount's content is beside it, in the same folder" bash -c "
        $(declare -f files_from); base=$base
        folder=\$(files_from notes.txt wb$wb | cut -d'|' -f3)
        files_from 'notes (conflict ' wb$wb | grep -E \"^notes \\(conflict [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{6}\\)\\.txt\\|$(md5_of_text 'mine\n')\\|\$folder\$\""
    check "wb=$wb: the mount shows both" bash -c "
        ls '$d'; cat '$d'/notes*; [ \"\$(cat '$d/notes.txt')\" = theirs ] &&
        [ \"\$(cat '$d'/notes\\ \\(conflict\\ *\\).txt)\" = mine ]"
    check "wb=$wb: cirrusvol status lists the conflict" bash -c "
        out=\$('$cv_build/cirrusvol' status '$mnt'); echo \"\$out\"
        echo \"\$out\" | grep -q '^conflicts: 1 copy kept beside the drive.s version\$' &&
        echo \"\$out\" | grep -Eq '^  .* wb$wb/notes.txt: changed elsewhere; this mount.s content is in notes \\(conflict .*\\)\\.txt\$'"
    check "wb=$wb: the log says so" grep -q "'notes.txt' changed on the drive since this mount last saw it: the other edit stays" "$log"

    # chmod of a file changed elsewhere: the mode is set on the newer version.
    tool=$(id_of tool.sh "wb$wb")
    other_edit "$tool" 'x\n' >/dev/null
    cv_forget_requests
    check "wb=$wb: chmod +x of a file changed elsewhere succeeds" chmod +x "$d/tool.sh"
    check "wb=$wb: refused on the version this mount saw, then set on the newer one" \
        bash -c "$(declare -f patch_statuses); base=$base
            s=\$(patch_statuses $tool); echo \"\$s\"; [ \"\$s\" = '412 200' ]"
    check "wb=$wb: and the other edit's content stays" bash -c "
        $(declare -f files_from); base=$base
        files_from tool.sh wb$wb | grep -q '^tool.sh|$(md5_of_text 'x\n')|'"
    check "wb=$wb: unmounted" cv_unmount
done

# --- conflicts=overwrite: the last writer wins ---
cv_mount -o poll_interval=0,conflicts=overwrite || exit 1
printf 'first\n' >"$mnt/last.txt"
cv_sync
last=$(curl -s "$base/_admin/state" | python3 -c 'import json, sys; print(next(f["id"] for f in json.load(sys.stdin)["files"] if f["title"] == "last.txt"))')
other_edit "$last" 'theirs\n' >/dev/null
printf 'mine\n' >"$mnt/last.txt"
cv_sync
check "overwrite: this mount's content replaced the other edit" bash -c "
    $(declare -f files_from); base=$base
    files_from last.txt | grep -q '^last.txt|$(md5_of_text 'mine\n')|' &&
    [ -z \"\$(files_from 'last (conflict')\" ]"
check "overwrite: no upload named a version" bash -c "
    ! curl -s '$base/_admin/requests' | python3 -c '
import json, sys
sys.exit(0 if any(\"If-Match\" in dict(map(tuple, r[\"headers\"])) for r in json.load(sys.stdin)
                  if r[\"path\"].startswith(\"/upload/\")) else 1)'"
check "unmounted" cv_unmount
refused() { # a mount with a bad conflicts value fails and says why
    local out
    out=$("$cv_build/cirrusvol" mount "$mnt" --settings "$cv_settings" -o conflicts=ask 2>&1) && return 1
    echo "$out"
    echo "$out" | grep -q 'conflicts is neither keep nor overwrite: ask'
}
check "a value that is neither keep nor overwrite is refused" refused

cv_report
