#!/usr/bin/python3
"""Threads and resident memory of a running broker under many connections.

Starts the broker given as the first argument from a temporary directory,
then opens N connections of one kind and reads the broker's thread count and
resident memory from /proc, before and after, and again once they are closed:

  bench/conn_probe.py build/src/brontel stalled 1000   # each sends part of a CONNECT
  bench/conn_probe.py build/src/brontel idle 9000      # each logs in and stays idle

Each connection holds two descriptors in the broker (its own and the poller's),
so N is bounded by half the descriptor limit.
"""

import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def connect_packet(cid):
    def lp(b):
        return struct.pack(">H", len(b)) + b
    body = lp(b"MQTT") + bytes([4, 2]) + struct.pack(">H", 0) + lp(cid.encode())
    return bytes([0x10, len(body)]) + body


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    binary, kind, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    d = tempfile.mkdtemp(prefix="brontel-probe-")
    exe = os.path.join(d, "brontel")
    os.symlink(os.path.abspath(binary), exe)
    port = free_port()
    log = open(os.path.join(d, "log"), "wb")
    proc = subprocess.Popen([exe, "-l", f"127.0.0.1:{port}", "-hl", f"127.0.0.1:{free_port()}",
                             "-cl", f"127.0.0.1:{free_port()}", "-nt", "600", "-mc", "0"],
                            cwd=d, stdout=log, stderr=log)
    try:
        time.sleep(1.5)
        pid = proc.pid
        print(f"start: threads {status(pid, 'Threads')}, rss {status(pid, 'VmRSS')} KiB")
        base = status(pid, "VmRSS")
        socks = []
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", port))
            if kind == "stalled":
                s.sendall(connect_packet(f"s{i}")[:7])
            else:
                s.sendall(connect_packet(f"idle{i}"))
                s.settimeout(5)
                try:
                    ok = len(s.recv(4)) == 4
                except OSError:
                    ok = False
                if not ok:
                    raise RuntimeError(f"connection {i}: no CONNACK")
            socks.append(s)
        time.sleep(2)
        rss = status(pid, "VmRSS")
        print(f"{n} {kind}: threads {status(pid, 'Threads')}, rss {rss} KiB, "
              f"{(rss - base) / n:.2f} KiB per connection")
        for s in socks:
            s.close()
        time.sleep(3)
        print(f"closed: threads {status(pid, 'Threads')}, rss {status(pid, 'VmRSS')} KiB")
    finally:
        with open(os.path.join(d, "log"), "rb") as f:
            tail = f.read()[-2000:].decode("utf-8", "replace")
        if proc.poll() is not None or "error" in tail.lower():
            print(f"broker status {proc.poll()}; log:\n{tail}")
        proc.terminate()
        proc.wait()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
