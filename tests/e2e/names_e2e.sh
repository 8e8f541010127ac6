#!/usr/bin/env bash
# End-to-end: names, duplicates and documents through a real FUSE mount against
# the emulator. Every name round-trips exactly from Linux and from the drive
# side and survives a remount; duplicates and names differing in case each
# reach their own object; documents copy out with cp, rsync -a and tar as the
# emulator exports them. Usage: names_e2e.sh BUILD_DIR
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=scripts/lib.sh
source "$here/../../scripts/lib.sh"
cv_setup "${1:?build folder}" names
mnt=$cv_mnt; work=$cv_work; settings=$cv_settings
passed=0; failed=0

check() { # name, then a command that must succeed
    local name=$1; shift
    if "$@" >"$work/out" 2>&1; then passed=$((passed + 1)); echo "ok   $name"
    else failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/     /' "$work/out" | head -20; fi
}
# The drive's side, once what the mount queued is there.
drive() { cv_sync 2>/dev/null; python3 "$here/drive_side.py" "$cv_base" "$settings" "$@"; }

cv_start_emulator --seed demo || exit 1
cv_mount || { echo "FAIL mount"; exit 1; }

# The names of both tables; content of each file is its name and a line end.
l255=$(printf 'L%.0s' $(seq 251)).txt
m300=$(printf 'M%.0s' $(seq 296)).txt
m300b=$(printf 'M%.0s' $(seq 295))b.txt
common=("中文文件.txt" "emoji😀.txt" $'nai\xcc\x88ve re\xcc\x81sume\xcc\x81.txt' "c:olon.txt" "$l255")
from_drive=("${common[@]}" "AC/DC.txt" "." ".." "$m300" "$m300b")
# What Linux shows for each drive title, in the same order (the two 300-byte
# titles are checked by their start and content).
shown_drive=("${common[@]}" "AC∕DC.txt" "․" "‥")
from_linux=("${common[@]}" "AC∕DC.txt" "․" "‥")

drive mkdir FromDrive
for title in "${from_drive[@]}"; do
    printf '%s\n' "$title" > "$work/content"
    drive put "$title" FromDrive "$work/content"
done
drive mkdir Cases
printf 'upper first\n' > "$work/content"; drive put "Ab.txt" Cases "$work/content"
printf 'lower first\n' > "$work/content"; drive put "aB.txt" Cases "$work/content"
drive mkdir Collide
for title in "Dup.txt" "Dup.txt" "Dup (2).txt" "AC/DC.txt" "AC∕DC.txt"; do
    printf '%s %s\n' "$title" "$RANDOM" > "$work/content"
    cp "$work/content" "$work/collide-$(drive titles Collide | wc -l)"
    drive put "$title" Collide "$work/content"
done

drive_names_show_exactly() {
    local i
    for i in "${!shown_drive[@]}"; do
        [ "$(cat "$mnt/FromDrive/${shown_drive[$i]}")" = "${from_drive[$i]}" ] ||
            { echo "${shown_drive[$i]} does not read as ${from_drive[$i]}"; return 1; }
    done
    python3 - "$mnt/FromDrive" "$m300" "$m300b" <<'EOF'
import os, sys
folder, long_a, long_b = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
names = os.listdir(folder.encode())
assert len(names) == 10, names
short = [n for n in names if n.startswith(b"M" * 200)]
assert len(short) == 2 and all(len(n) == 255 and n.endswith(b".txt") for n in short), short
contents = sorted(open(os.path.join(folder.encode(), n), "rb").read() for n in short)
assert contents == sorted([long_a + b"\n", long_b + b"\n"]), contents
for n in short:
    assert os.stat(os.path.join(folder.encode(), n)).st_size == len(open(os.path.join(folder.encode(), n), "rb").read())
EOF
}

linux_names_reach_the_drive_exactly() {
    mkdir -p "$mnt/FromLinux" || return 1
    local name
    for name in "${from_linux[@]}"; do
        printf '%s\n' "$name" > "$work/content"
        [ -e "$mnt/FromLinux/$name" ] || cp "$work/content" "$mnt/FromLinux/$name" || return 1
    done
    for name in "${from_linux[@]}"; do
        [ "$(cat "$mnt/FromLinux/$name")" = "$name" ] || { echo "$name reads wrong"; return 1; }
    done
    drive titles FromLinux | python3 -c '
import json, sys
titles = sorted(json.loads(line) for line in sys.stdin)
wanted = sorted(sys.argv[1:])
assert titles == wanted, (titles, wanted)' "${from_linux[@]}"
}

check "drive titles show byte for byte (look-alikes for '/', '.', '..'; long ones shortened and distinct)" drive_names_show_exactly
check "names made on Linux reach the drive exactly and read back" linux_names_reach_the_drive_exactly
check "names differing in case are two files, each with its content" bash -c "
    [ \"\$(cat '$mnt/Cases/Ab.txt')\" = 'upper first' ] && [ \"\$(cat '$mnt/Cases/aB.txt')\" = 'lower first' ] &&
    [ ! -e '$mnt/Cases/ab.txt' ]"
check "duplicates get numbered names, each with its own inode and content" bash -c "
    ls '$mnt/Collide' | sort > '$work/collide.ls' &&
    printf '%s\n' 'AC∕DC (2).txt' 'AC∕DC.txt' 'Dup (2).txt' 'Dup (3).txt' 'Dup.txt' | diff - '$work/collide.ls' &&
    cmp '$mnt/Collide/Dup.txt' '$work/collide-0' && cmp '$mnt/Collide/Dup (3).txt' '$work/collide-1' &&
    cmp '$mnt/Collide/Dup (2).txt' '$work/collide-2' && cmp '$mnt/Collide/AC∕DC.txt' '$work/collide-3' &&
    cmp '$mnt/Collide/AC∕DC (2).txt' '$work/collide-4' &&
    [ \$(stat -c %i '$mnt/Collide/Dup.txt') != \$(stat -c %i '$mnt/Collide/Dup (3).txt') ] &&
    [ \$(stat -c %s '$mnt/Twins/Duplicate (2).txt') = 7 ] && [ \"\$(cat '$mnt/Twins/Duplicate (2).txt')\" = second ]"
check "a name a duplicate shows cannot be created again" bash -c "
    ! mkdir '$mnt/Collide/Dup (3).txt' 2>'$work/err' && grep -q 'File exists' '$work/err' &&
    python3 -c 'import os,sys
try: os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_WRONLY); sys.exit(1)
except FileExistsError: pass' '$mnt/Collide/Dup (2).txt'"

second_md5=$(printf 'second\n' | md5sum | cut -d' ' -f1)
lower_md5=$(printf 'lower first\n' | md5sum | cut -d' ' -f1)
check "rm of a numbered duplicate and of one case trashes that one" bash -c "
    rm '$mnt/Twins/Duplicate (2).txt' && drive() { python3 '$here/drive_side.py' '$cv_base' '$settings' \"\$@\"; } &&
    drive trashed $second_md5 && [ \"\$(cat '$mnt/Twins/Duplicate.txt')\" = first ] &&
    rm '$mnt/Cases/aB.txt' && drive trashed $lower_md5 && [ \"\$(cat '$mnt/Cases/Ab.txt')\" = 'upper first' ]"

check "a name with a look-alike slash is one name, never a path into folder AC" bash -c "
    echo inner > '$work/inner' && mkdir '$mnt/AC' && cp '$work/inner' '$mnt/AC/DC live.txt' &&
    [ \"\$(cat '$mnt/AC∕DC live.txt')\" = 'A name with a slash.' ] &&
    cp '$work/inner' '$mnt/AC∕evil.txt' && [ ! -e '$mnt/AC/evil.txt' ] &&
    '$cv_build/cirrusvol' sync '$mnt' && python3 '$here/drive_side.py' '$cv_base' '$settings' titles '' | grep -qx '\"AC\\\\u2215evil.txt\"'"
check "an overlong '/' in a name is refused with EINVAL and creates nothing" bash -c "
    python3 -c 'import errno, os, sys
try: os.open(sys.argv[1].encode() + b\"/\\xc0\\xaf\\xc0\\xafx.txt\", os.O_CREAT | os.O_WRONLY); sys.exit(1)
except OSError as e: sys.exit(0 if e.errno == errno.EINVAL else 1)' '$mnt/AC' && [ ! -e '$mnt/x.txt' ] && [ ! -e '$mnt/AC/x.txt' ]"
check "a move keeps the drive title; a rename sends the name given" bash -c "
    mv '$mnt/AC∕DC live.txt' '$mnt/AC/' && python3 '$here/drive_side.py' '$cv_base' '$settings' titles AC | grep -qx '\"AC/DC live.txt\"' &&
    mv '$mnt/Notes: draft.txt' '$mnt/AC/Notes: final.txt' &&
    python3 '$here/drive_side.py' '$cv_base' '$settings' titles AC | grep -qx '\"Notes: final.txt\"' &&
    [ \"\$(cat '$mnt/AC/AC∕DC live.txt')\" = 'A name with a slash.' ]"
check "the root folder is not dated 1978" bash -c "[ \$(stat -c %Y '$mnt') -gt 946684800 ]"

# Each tool copies the documents out of a fresh mount, where their sizes are
# not known yet (listed as 0): the open exports them and makes the size true.
docs=("Project plan.docx" "Budget.xlsx")
mkdir -p "$work/want"
drive export "Project plan" docx "$work/want/Project plan.docx"
drive export "Budget" xlsx "$work/want/Budget.xlsx"
copy_out() { # TOOL: cp, rsync or tar
    local out="$work/docs-$1" doc
    mkdir -p "$out"
    cv_unmount && cv_mount && ls -l "$mnt/Documents" >/dev/null || return 1
    case $1 in
    cp) (cd "$mnt/Documents" && cp "${docs[@]}" "$out/") ;;
    rsync) (cd "$mnt/Documents" && rsync -a "${docs[@]}" "$out/") ;;
    tar) tar -C "$mnt/Documents" -cf "$work/docs.tar" "${docs[@]}" && tar -C "$out" -xf "$work/docs.tar" ;;
    esac || return 1
    for doc in "${docs[@]}"; do cmp "$work/want/$doc" "$out/$doc" || return 1; done
}
remount() { cv_unmount && cv_mount; }
check "documents list without exporting, and du of them is not inflated" bash -c "
    python3 '$here/drive_side.py' '$cv_base' '$settings' forget-requests && ls -l '$mnt/Documents' >/dev/null &&
    [ \$(du -s '$mnt/Documents' | cut -f1) -lt 100 ] &&
    [ \$(stat -c %b '$mnt/Documents/Project plan.docx') = 0 ] && ls '$mnt/Documents' | grep -qx 'Budget.xlsx' &&
    ! python3 '$here/drive_side.py' '$cv_base' '$settings' requested /feeds/download/"
for tool in tar rsync cp; do
    check "documents copy out with $tool as the emulator exports them" copy_out $tool
done
check "python reads a document whole; its size is the export's from then on" bash -c "
    python3 -c 'import sys; assert open(sys.argv[1], \"rb\").read() == open(sys.argv[2], \"rb\").read()' \
        '$mnt/Documents/Project plan.docx' '$work/want/Project plan.docx' &&
    [ \$(stat -c %s '$mnt/Documents/Project plan.docx') = \$(stat -c %s '$work/want/Project plan.docx') ]"

check "unmount and mount again" remount
check "after a remount: drive titles show the same" drive_names_show_exactly
check "after a remount: Linux names read back the same" linux_names_reach_the_drive_exactly
check "after a remount: duplicates keep their numbers" bash -c "
    cmp '$mnt/Collide/Dup (3).txt' '$work/collide-1' && cmp '$mnt/Collide/AC∕DC (2).txt' '$work/collide-4' &&
    ls '$mnt/Twins' | diff - <(echo Duplicate.txt)"
check "unmount leaves no process behind" cv_unmount

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
