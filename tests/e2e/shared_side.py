"""The drive side of the shared-drive end-to-end test: shared drives and
another user's shares staged in the emulator, changes made there as another
client would, and what the emulator holds. Usage:
shared_side.py BASE_URL SETTINGS COMMAND ARGS

Commands:
  drive NAME                          makes a shared drive; prints its id
  share TITLE CONTENT ROLE [PARENT]   another user's file shared with the account
                                      (PARENT: the id of a folder staged so); prints its id
  share-folder TITLE ROLE             the same for a folder; prints its id
  mkdir TITLE PARENT_ID               a folder in a shared drive's folder; prints its id
  put TITLE PARENT_ID CONTENT         a file with CONTENT in a shared drive's folder; prints its id
  mine-mkdir TITLE                    a folder in My Drive's root; prints its id
  mine-put TITLE PARENT_ID CONTENT    a file in a folder of My Drive
  rename ID TITLE                     renames an entry (any drive)
  owner-rename ID TITLE               renames another user's entry as its owner would
  rewrite ID CONTENT                  replaces an entry's content (any drive)
  field ID NAME                       prints a member of the entry as the emulator holds it
                                      (title, parent, driveId, md5, trashed)
  content-is ID TEXT                  exits 0 when the entry's content is TEXT
  find TITLE                          prints the id of the one untrashed entry titled so
  asked METHOD PATH_PART QUERY_PART   exits 0 when a request of METHOD whose path holds
                                      PATH_PART and whose query holds QUERY_PART was made
  forget-requests                     empties the emulator's request log
"""
import hashlib
import json
import sys

from drive_client import DriveClient

base, settings, command, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
client = DriveClient(base, settings)
call, admin, state = client.call, client.admin, client.state
FOLDER = "application/vnd.google-apps.folder"


def entry(file_id):
    found = [f for f in state()["files"] if f["id"] == file_id]
    assert len(found) == 1, f"no entry {file_id}"
    return found[0]


def make(title, parent, mime=None):
    meta = {"title": title, "parents": [{"id": parent}]}
    if mime:
        meta["mimeType"] = mime
    reply = call("POST", "/drive/v2/files?supportsAllDrives=true", json.dumps(meta).encode())
    return json.loads(reply)["id"]


def upload(file_id, content):
    call("PUT", "/upload/drive/v2/files/" + file_id + "?uploadType=media&supportsAllDrives=true",
         content.encode(), "text/plain")


if command == "drive":
    print(admin("POST", "/_admin/drives", json.dumps({"name": args[0]}).encode()).decode().strip())
elif command in ("share", "share-folder"):
    body = {"title": args[0]}
    if command == "share":
        body.update(content=args[1], role=args[2])
        if len(args) > 3:
            body["parent"] = args[3]
    else:
        body.update(role=args[1], mimeType=FOLDER)
    print(admin("POST", "/_admin/shared-with-me", json.dumps(body).encode()).decode().strip())
elif command == "mkdir":
    print(make(args[0], args[1], FOLDER))
elif command == "put":
    file_id = make(args[0], args[1])
    upload(file_id, args[2])
    print(file_id)
elif command == "mine-mkdir":
    print(make(args[0], state()["rootId"], FOLDER))
elif command == "mine-put":
    upload(make(args[0], args[1]), args[2])
elif command == "rename":
    call("PATCH", "/drive/v2/files/" + args[0] + "?supportsAllDrives=true",
         json.dumps({"title": args[1]}).encode())
elif command == "owner-rename":
    admin("PATCH", "/_admin/files/" + args[0], json.dumps({"title": args[1]}).encode())
elif command == "rewrite":
    upload(args[0], args[1])
elif command == "field":
    print(entry(args[0])[args[1]])
elif command == "content-is":
    sys.exit(0 if entry(args[0])["md5"] == hashlib.md5(args[1].encode()).hexdigest() else 1)
elif command == "find":
    found = [f["id"] for f in state()["files"] if f["title"] == args[0] and not f["trashed"]]
    assert len(found) == 1, f"{len(found)} entries titled {args[0]!r}"
    print(found[0])
elif command == "asked":
    requests = json.loads(admin("GET", "/_admin/requests"))
    sys.exit(0 if any(r["method"] == args[0] and args[1] in r["path"] and args[2] in r["query"]
                      for r in requests) else 1)
elif command == "forget-requests":
    admin("DELETE", "/_admin/requests")
else:
    sys.exit("unknown command " + command)
