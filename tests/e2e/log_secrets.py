#!/usr/bin/env python3
"""Fails when a log or a program's output holds a token, the client secret, the
API key or a sign-in code.

Usage: log_secrets.py EMULATOR_BASE SETTINGS [--secret-file FILE]... FILE...

The secrets are: client_secret and api_key of SETTINGS/cirrusvol.conf; the
sign-in files of SETTINGS; the first line of each --secret-file; every
access_token, refresh_token, code, key and client_secret parameter that the
emulator's request log shows (form fields included).
The FILEs together must hold debug lines, so that the scan covers every level.
"""
import json
import sys
import urllib.request


def first_line(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.readline().strip()
    except FileNotFoundError:
        return ""


def main():
    base, settings, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    secrets, files = {}, []
    while rest:
        if rest[0] == "--secret-file":
            secrets[first_line(rest[1])] = "the code in " + rest[1]
            rest = rest[2:]
        else:
            files.append(rest.pop(0))
    with open(settings + "/cirrusvol.conf", encoding="utf-8") as conf:
        for line in conf:
            key, _, value = line.partition("=")
            if key.strip() in ("client_secret", "api_key"):
                secrets[value.strip()] = key.strip()
    for name in ("google_drive_client_code", "google_drive_access_token",
                 "google_drive_refresh_token"):
        secrets[first_line(settings + "/" + name)] = name
    # The log shows each request's parameters, form fields included, decoded
    # and joined with "&".
    with urllib.request.urlopen(base + "/_admin/requests") as reply:
        for request in json.load(reply):
            for pair in request["query"].split("&"):
                key, _, value = pair.partition("=")
                if key in ("access_token", "refresh_token", "code", "key", "client_secret"):
                    secrets[value] = "a " + key + " parameter"
    secrets = {s: kind for s, kind in secrets.items() if len(s) >= 6}
    if not any(kind == "a access_token parameter" for kind in secrets.values()):
        print("the emulator's request log shows no access token: nothing was scanned for")
        return 1
    found, debug_lines = [], 0
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        debug_lines += text.count(" DEBUG ")
        found += [(path, kind) for secret, kind in secrets.items() if secret in text]
    for path, kind in found:
        print("%s holds %s" % (path, kind))
    if debug_lines == 0:
        print("no debug line in the files: the scan would not cover every level")
        return 1
    print("%d secrets, %d files, %d debug lines: clean" % (len(secrets), len(files), debug_lines)
          if not found else "")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
