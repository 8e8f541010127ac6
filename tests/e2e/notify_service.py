#!/usr/bin/env python3
"""Runs a systemd unit's commands as systemd runs a Type=notify service.

Usage: mnt=MOUNTPOINT notify_service.py COMMANDS_FILE

COMMANDS_FILE holds ExecStartPre's command line, then ExecStart's. The service
must report READY=1 on $NOTIFY_SOCKET once MOUNTPOINT lists the drive, end
with status 0 on SIGTERM, report STOPPING=1, and leave nothing mounted.
"""
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile


def mounted(path):
    with open("/proc/self/mountinfo") as info:
        return any(line.split()[4] == path for line in info)


def main():
    with open(sys.argv[1]) as f:
        pre, start = [shlex.split(line) for line in f.read().splitlines()[:2]]
    mnt = os.environ["mnt"]
    subprocess.run(pre, check=True)
    folder = tempfile.mkdtemp(prefix="cirrusvol-notify-")
    path = os.path.join(folder, "notify")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(path)
    listener.settimeout(120)
    suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan_libfuse.supp")
    env = dict(os.environ, NOTIFY_SOCKET=path,
               LSAN_OPTIONS="suppressions=" + suppressions)
    service = subprocess.Popen(start, env=env)
    try:
        states = listener.recv(4096).decode()
        if "READY=1" not in states.split("\n"):
            print("the first notification was", repr(states))
            return 1
        if "Readme.txt" not in os.listdir(mnt):
            print("READY=1 came before the drive was listed")
            return 1
        service.send_signal(signal.SIGTERM)
        status = service.wait(timeout=60)
        states = listener.recv(4096).decode()
        if status != 0 or "STOPPING=1" not in states or mounted(mnt):
            print("after SIGTERM: status", status, "notification", repr(states),
                  "mounted" if mounted(mnt) else "unmounted")
            return 1
        print("READY=1, then STOPPING=1 and status 0 on SIGTERM")
        return 0
    finally:
        if service.poll() is None:
            service.kill()
            service.wait()
        if mounted(mnt):
            subprocess.run(["fusermount3", "-uz", mnt])
        listener.close()
        os.unlink(path)
        os.rmdir(folder)


if __name__ == "__main__":
    sys.exit(main())
