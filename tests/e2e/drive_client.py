"""What the drive-side helpers of the end-to-end tests (drive_side.py,
shared_side.py) share: requests to the emulator at base as the mount's own
account (the access token the mount keeps in its settings folder), and the
emulator's admin paths."""
import json
import urllib.request


class DriveClient:
    def __init__(self, base, settings):
        self.base = base
        self.token = open(settings + "/google_drive_access_token").read().strip()

    # A request as the account; the reply's body (an error status raises).
    def call(self, method, path, body=None, content_type="application/json"):
        request = urllib.request.Request(self.base + path, data=body, method=method)
        request.add_header("Authorization", "Bearer " + self.token)
        if body is not None:
            request.add_header("Content-Type", content_type)
        with urllib.request.urlopen(request) as reply:
            return reply.read()

    # A request to an admin path (a JSON body); the reply's body.
    def admin(self, method, path, body=None):
        request = urllib.request.Request(self.base + path, data=body, method=method)
        if body is not None:
            request.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(request) as reply:
            return reply.read()

    # What the emulator holds, as /_admin/state shows it.
    def state(self):
        return json.loads(self.admin("GET", "/_admin/state"))
