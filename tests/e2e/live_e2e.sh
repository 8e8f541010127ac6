#!/usr/bin/env bash
# End-to-end: a live view of the drive. A second client changes the emulator's
# drive through the REST API with a token of its own; through a real FUSE mount
# with poll_interval = 1 every change shows in ls, stat and cat (waited for with
# a generous bound, never timed); a reader open across a rewrite never gets
# mixed bytes; with polling off nothing new shows until SIGUSR1 asks for a poll.
# Usage: live_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" live
work=$cv_work; mnt=$cv_mnt; settings=$cv_settings
passed=0; failed=0

check() { # name, then a command that must succeed
    local name=$1; shift
    if "$@" >"$work/out" 2>&1; then passed=$((passed + 1)); echo "ok   $name"
    else failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/     /' "$work/out" | head -20; fi
}

# COMMAND...: true once the command succeeds, retried for up to a minute.
eventually() {
    local i
    for ((i = 0; i < 600; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    echo "still not so after a minute: $*"
    return 1
}

cv_start_emulator --seed demo || exit 1
base=$cv_base
conf="$settings/cirrusvol.conf"
cv_second_client || { echo "no second token"; exit 1; }

id_of() { python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'; }
create_folder() {
    cv_api POST /drive/v2/files "{\"title\": \"$1\", \"parents\": [{\"id\": \"$2\"}],
        \"mimeType\": \"application/vnd.google-apps.folder\"}" | id_of
}
# TITLE: the id of the entry with that title that is not trashed.
drive_id() {
    curl -sf "$base/_admin/state" | python3 -c "
import json, sys
for f in json.load(sys.stdin)['files']:
    if f['title'] == sys.argv[1] and not f.get('trashed'): print(f['id']); break" "$1"
}
listed() { ls "$1" | grep -qxF "$2"; }
size_is() { [ "$(stat -c %s "$1" 2>/dev/null)" = "$2" ]; }

echo "poll_interval = 1" >> "$conf"
# A reader learns of a change made elsewhere within one largest window.
echo "read_ahead_max = 1" >> "$conf"
check "mount with poll_interval = 1" cv_mount
# What the mount has looked at, and what the bridge and the kernel keep of it.
ls -l "$mnt" "$mnt/Documents" > /dev/null
docs=$(drive_id Documents)

file_id=$(cv_create_file new.txt root 12345)
check "a file created elsewhere appears" eventually bash -c "
    $(declare -f listed size_is); listed '$mnt' new.txt && size_is '$mnt/new.txt' 5 &&
    [ \"\$(cat '$mnt/new.txt')\" = 12345 ]"
folder_id=$(create_folder Fresh "$docs")
check "a folder created elsewhere appears" eventually bash -c "
    $(declare -f listed); listed '$mnt/Documents' Fresh && [ -d '$mnt/Documents/Fresh' ]"
cv_api PATCH "/drive/v2/files/$file_id" '{"title": "renamed.txt"}' >/dev/null
check "a rename shows under the new name only" eventually bash -c "
    $(declare -f listed); listed '$mnt' renamed.txt && ! listed '$mnt' new.txt && [ ! -e '$mnt/new.txt' ]"
ls -l "$mnt/Documents/Fresh" > /dev/null
cv_api PATCH "/drive/v2/files/$file_id" "{\"parents\": [{\"id\": \"$folder_id\"}]}" >/dev/null
check "a move shows in the new place only" eventually bash -c "
    $(declare -f listed); listed '$mnt/Documents/Fresh' renamed.txt && ! listed '$mnt' renamed.txt"
ls -l "$mnt/Documents/Fresh" > /dev/null
head -c 70000 /dev/zero | tr '\0' x > "$work/x70000"
cv_api PUT "/upload/drive/v2/files/$file_id?uploadType=media" "@$work/x70000" \
    application/octet-stream >/dev/null
check "a rewrite shows its size in stat and its content in cat" eventually bash -c "
    $(declare -f size_is); size_is '$mnt/Documents/Fresh/renamed.txt' 70000 &&
    cmp -s '$work/x70000' '$mnt/Documents/Fresh/renamed.txt'"
cv_api POST "/drive/v2/files/$(drive_id Readme.txt)/trash" "" >/dev/null
check "a trashed file disappears" eventually bash -c "
    $(declare -f listed); ! listed '$mnt' Readme.txt && [ ! -e '$mnt/Readme.txt' ]"
cv_api DELETE "/drive/v2/files/$(drive_id 'Empty file.txt')" >/dev/null
check "a deleted file disappears" eventually bash -c "[ ! -e '$mnt/Empty file.txt' ]"
cv_api POST "/drive/v2/files/$folder_id/trash" "" >/dev/null
check "a trashed folder disappears with what it holds" eventually bash -c "
    $(declare -f listed); ! listed '$mnt/Documents' Fresh && [ ! -e '$mnt/Documents/Fresh/renamed.txt' ]"

# The mount's own changes on the drive (sync), then back from the feed.
mkdir "$mnt/Made here" && cp "$work/x70000" "$mnt/Made here/copy.bin" &&
    mv "$mnt/Made here/copy.bin" "$mnt/Made here/moved.bin"
cv_sync && cv_feed_caught_up; back=$?
check "the mount's own changes come back without doubles" bash -c "
    [ $back = 0 ] && [ \"\$(ls '$mnt/Made here')\" = moved.bin ] &&
    [ -z \"\$(ls '$mnt' | sort | uniq -d)\" ] && cmp '$work/x70000' '$mnt/Made here/moved.bin'"

mv "$mnt/Documents/Slides.pptx" "$mnt/Documents/Deck"
cv_sync && cv_feed_caught_up; back=$?
check "a document renamed here without its extension keeps that name" bash -c "
    [ $back = 0 ] && [ \"\$(ls '$mnt/Documents' | grep Deck)\" = Deck ] && [ -s '$mnt/Documents/Deck' ]"

# A reader across a rewrite: the old content whole, or ESTALE, never a mix, and
# never an early end. One request streams the old content; a poll that sees the
# rewrite first turns the reader stale, and the open file keeps its old size so
# that the kernel asks on and the reader is told.
head -c 16000000 /dev/zero | tr '\0' a > "$work/a4m"
head -c 4000000 /dev/zero | tr '\0' b > "$work/b4m"
big_id=$(cv_create_file changing.bin root "@$work/a4m")
check "a reader open across a remote rewrite never gets mixed bytes" bash -c "
    $(declare -f size_is eventually); eventually size_is '$mnt/changing.bin' 16000000 || exit 1
    python3 - '$mnt/changing.bin' '$base/upload/drive/v2/files/$big_id?uploadType=media' '$cv_token' '$work/b4m' \
        '$work/reader-outcome' <<'EOF'
import errno, sys, urllib.request
path, url, token, new, outcome = sys.argv[1:6]
with open(path, 'rb', buffering=0) as f:
    got = f.read(65536)
    request = urllib.request.Request(url, data=open(new, 'rb').read(), method='PUT',
                                     headers={'Authorization': 'Bearer ' + token,
                                              'Content-Type': 'application/octet-stream'})
    urllib.request.urlopen(request).read()
    error = None
    try:
        while True:
            chunk = f.read(1 << 20)
            if not chunk: break
            got += chunk
    except OSError as e:
        error = e.errno
assert set(got) == {ord('a')}, 'mixed bytes'
assert error == errno.ESTALE or (error is None and len(got) == 16000000), (error, len(got))
print('read', len(got), 'bytes of the old content, then', errno.errorcode.get(error, 'the end'))
open(outcome, 'w').write(errno.errorcode.get(error, 'end'))
EOF"

# A holder across a rename and a trash elsewhere: its reads and seeks go by the
# open file (the kernel asks for the size of the open file before it reads past
# what it knows, and for SEEK_END), not by a name that is gone.
held_id=$(cv_create_file held.txt root 0123456789)
check "an open file renamed and then trashed elsewhere reads, seeks and writes on" bash -c "
    $(declare -f listed size_is eventually); eventually size_is '$mnt/held.txt' 10 || exit 1
    python3 - '$mnt' '$base/drive/v2/files/$held_id' '$cv_token' <<'EOF'
import os, sys, time, urllib.request
mnt, url, token = sys.argv[1:4]
def change(suffix, body):
    request = urllib.request.Request(url + suffix, data=body, method='PATCH' if body else 'POST',
                                     headers={'Authorization': 'Bearer ' + token,
                                              'Content-Type': 'application/json'})
    urllib.request.urlopen(request).read()
def gone(name):
    for _ in range(600):
        if name not in os.listdir(mnt): return
        time.sleep(0.1)
    raise SystemExit(name + ' still listed after a minute')
with open(mnt + '/held.txt', 'r+b') as f:
    assert f.read(4) == b'0123'
    change('', b'{\"title\": \"held elsewhere.txt\"}')
    gone('held.txt')
    assert f.read() == b'456789', 'read after the rename'
    change('/trash', b'')
    gone('held elsewhere.txt')
    assert f.seek(0, os.SEEK_END) == 10, 'SEEK_END after the trash'
    f.write(b'!')
    f.seek(0)
    assert f.read() == b'0123456789!', 'read after the trash'
EOF"
check "opened again after the poll, the new content whole; the log names a conflict the reader met" bash -c "
    $(declare -f eventually); eventually cmp -s '$work/b4m' '$mnt/changing.bin' &&
    { [ \"\$(cat '$work/reader-outcome')\" = end ] ||
      grep -q \"'changing.bin' changed on the drive\" '$settings/cirrusvol.log'; }"
check "unmount" cv_unmount

# Polling off (the mount option over the file's 1): nothing new shows until
# SIGUSR1 asks for a poll, not even after an upload of the mount's own ends.
check "mount with -o poll_interval=0" cv_mount -o poll_interval=0
ls -l "$mnt" > /dev/null
echo mine > "$mnt/mine.txt"
cv_create_file quiet.txt root q >/dev/null
cv_sync
sleep 3 # three polls' worth of time, were any running
check "with polling off a new file does not show by itself" bash -c "
    ! ls '$mnt' | grep -qx quiet.txt && [ ! -e '$mnt/quiet.txt' ]"
# shellcheck disable=SC2086 # one word per pid
kill -USR1 $cv_mount_pids
check "SIGUSR1 brings it" eventually bash -c "[ \"\$(cat '$mnt/quiet.txt')\" = q ]"
check "unmount after polling off" cv_unmount

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
