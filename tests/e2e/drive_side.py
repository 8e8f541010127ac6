"""The drive side of the end-to-end name tests: what the emulator holds and
exports, and objects made there through the Drive API (as another client of
the drive would make them). Usage: drive_side.py BASE_URL SETTINGS COMMAND ARGS

Commands:
  mkdir TITLE [PARENT_TITLE]            a folder (in the root, or in the folder titled so)
  put TITLE PARENT_TITLE CONTENT_FILE   a stored file with the file's bytes
  titles PARENT_TITLE                   the titles in a folder, one JSON string a line
  trashed MD5                           exits 0 when a trashed file has this content digest
  export TITLE FORMAT OUT_FILE          what the emulator exports for the document titled so
  requested PATH_START                  exits 0 when the emulator got a request to such a path
  forget-requests                       empties the emulator's request log
  tree PARENT_TITLE                     every entry below the folder (untrashed) as "PATH SIZE MD5
                                        MODE" lines, sorted; a folder's line is "PATH/ - - -"
                                        (MODE: "x" for the owner's execute bit kept by the mount, else "-")
  local-tree DIR                        the same lines for a local folder, to diff against tree
"""
import json
import sys
import urllib.request

from drive_client import DriveClient

base, settings, command, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
client = DriveClient(base, settings)
call, admin, state = client.call, client.admin, client.state


def folder_id(title):
    if not title:
        return "root"
    found = [f["id"] for f in state()["files"]
             if f["title"] == title and f["mimeType"].endswith(".folder") and not f["trashed"]]
    assert len(found) == 1, f"{len(found)} folders titled {title!r}"
    return found[0]


def make(title, parent, mime=None):
    meta = {"title": title, "parents": [{"id": folder_id(parent)}]}
    if mime:
        meta["mimeType"] = mime
    return json.loads(call("POST", "/drive/v2/files", json.dumps(meta).encode()))["id"]


if command == "mkdir":
    make(args[0], args[1] if len(args) > 1 else "", "application/vnd.google-apps.folder")
elif command == "put":
    file_id = make(args[0], args[1])
    call("PUT", "/upload/drive/v2/files/" + file_id, open(args[2], "rb").read(),
         "application/octet-stream")
elif command == "titles":
    parent = folder_id(args[0])
    parent = state()["rootId"] if parent == "root" else parent
    for f in state()["files"]:
        if f["parent"] == parent and not f["trashed"]:
            print(json.dumps(f["title"]))
elif command == "trashed":
    sys.exit(0 if any(f["trashed"] and f["md5"] == args[0] for f in state()["files"]) else 1)
elif command == "export":
    found = [f["id"] for f in state()["files"] if f["title"] == args[0] and not f["trashed"]]
    resource = json.loads(call("GET", "/drive/v2/files/" + found[0]))
    links = [link for link in resource["exportLinks"].values()
             if link.split("exportFormat=")[-1] == args[1]]
    request = urllib.request.Request(links[0])
    request.add_header("Authorization", "Bearer " + client.token)
    with urllib.request.urlopen(request) as reply:
        open(args[2], "wb").write(reply.read())
elif command == "requested":
    paths = [r["path"] for r in json.loads(admin("GET", "/_admin/requests"))]
    sys.exit(0 if any(p.startswith(args[0]) for p in paths) else 1)
elif command == "forget-requests":
    admin("DELETE", "/_admin/requests")
elif command == "tree":
    files = [f for f in state()["files"] if not f["trashed"]]
    top = folder_id(args[0])
    top = state()["rootId"] if top == "root" else top
    below = {}
    for f in files:
        below.setdefault(f["parent"], []).append(f)
    lines = []

    def walk(parent, prefix):
        for f in below.get(parent, []):
            mode = "x" if f["properties"].get("cirrusvol.mode") == "755" else "-"
            if f["mimeType"].endswith(".folder"):
                lines.append(f"{prefix}{f['title']}/ - - -")
                walk(f["id"], prefix + f["title"] + "/")
            else:
                lines.append(f"{prefix}{f['title']} {f['size']} {f['md5']} {mode}")
    walk(top, "")
    print("\n".join(sorted(lines)))
elif command == "local-tree":
    import hashlib
    import os
    lines = []
    for root, dirs, names in os.walk(args[0]):
        rel = os.path.relpath(root, args[0])
        prefix = "" if rel == "." else rel + "/"
        for d in dirs:
            lines.append(f"{prefix}{d}/ - - -")
        for n in names:
            path = os.path.join(root, n)
            data = open(path, "rb").read()
            mode = "x" if os.stat(path).st_mode & 0o100 else "-"
            lines.append(f"{prefix}{n} {len(data)} {hashlib.md5(data).hexdigest()} {mode}")
    print("\n".join(sorted(lines)))
else:
    sys.exit("unknown command " + command)
