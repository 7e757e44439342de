#!/usr/bin/env python3
"""Starts N copies of one command at once and waits for all of them.

Used by bench/many_clients.sh (100 `korvo update` or rsync clients at once)
and bench/failover.sh (one `korvo update` while a content server is killed or
stopped). Every argument after `--`, every --env value and every --mkdir path
has each `{i}` replaced by the client's number (0 to N-1). Each client runs
in DIR/{i} (made when missing) with its standard output and error in
DIR/{i}.out, so that no configuration of the caller's directory applies.

  --clients N          copies to start (default 1)
  --dir DIR            working directories and outputs of the clients
  --env NAME=VALUE     set for every client (repeatable)
  --mkdir PATH         made (mode 0700) before the client starts (repeatable)
  --signal SIG:PID:MS  sends signal SIG (a name such as KILL or STOP, or a
                       number) to process PID once MS milliseconds have passed
                       since the first client started; with --after-signal
                       FILE:TEXT, also notes when a line holding TEXT is next
                       added to FILE (such as a request log)

Prints one line: `wall_ms failed cpu_ms max_rss_kib signal_ms seen_ms`, the
wall time from the first start to the last exit, the number of clients that
failed, their user+system CPU together, the largest peak resident set of one
client, when the signal was sent and when the line was seen (both from the
first start; -1 when not sent or not seen). Exits 0 even when clients failed:
the caller decides; the first failure's output is copied to standard error.
"""
import argparse
import os
import signal
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=1)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--mkdir", action="append", default=[])
    parser.add_argument("--signal")
    parser.add_argument("--after-signal")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command after --")

    def fill(text, i):
        return text.replace("{i}", str(i))

    prepared = []
    for i in range(args.clients):
        cwd = os.path.join(args.dir, str(i))
        os.makedirs(cwd, exist_ok=True)
        for path in args.mkdir:
            os.makedirs(fill(path, i), mode=0o700, exist_ok=True)
            os.chmod(fill(path, i), 0o700)
        env = dict(os.environ)
        for pair in args.env:
            name, _, value = pair.partition("=")
            env[name] = fill(value, i)
        prepared.append(([fill(word, i) for word in command], cwd, env, os.path.join(args.dir, "%d.out" % i)))

    signal_at = None
    if args.signal:
        name, pid, ms = args.signal.split(":")
        number = int(name) if name.isdigit() else getattr(signal, "SIG" + name.upper())
        signal_at = (number, int(pid), int(ms) / 1000.0)
    watch = None
    if args.after_signal:
        path, _, text = args.after_signal.partition(":")
        watch = (path, text.encode())

    # The Popen objects stay referenced: one dropped while its process runs
    # would be reaped by the subprocess module behind os.wait4's back.
    running, children = {}, []
    start = time.monotonic()
    for i, (argv, cwd, env, out) in enumerate(prepared):
        with open(out, "wb") as f:
            children.append(subprocess.Popen(argv, cwd=cwd, env=env, stdout=f, stderr=subprocess.STDOUT))
            running[children[-1].pid] = i

    failed, cpu, rss = [], 0.0, 0
    signal_ms = seen_ms = -1
    watch_from = None
    while running:
        now = time.monotonic() - start
        if signal_at and signal_ms < 0 and now >= signal_at[2]:
            if watch:
                watch_from = os.path.getsize(watch[0]) if os.path.exists(watch[0]) else 0
            os.kill(signal_at[1], signal_at[0])
            signal_ms = int(now * 1000)
        if watch_from is not None and seen_ms < 0 and os.path.exists(watch[0]):
            with open(watch[0], "rb") as f:
                f.seek(watch_from)
                if watch[1] in f.read():
                    seen_ms = int((time.monotonic() - start) * 1000)
        # Polls while a signal or a line is still to come, else blocks.
        waiting = (signal_at and signal_ms < 0) or (watch_from is not None and seen_ms < 0)
        pid, status, usage = os.wait4(-1, os.WNOHANG if waiting else 0)
        if pid == 0:
            time.sleep(0.002)
            continue
        if pid not in running:
            continue
        i = running.pop(pid)
        cpu += usage.ru_utime + usage.ru_stime
        rss = max(rss, usage.ru_maxrss)
        if os.waitstatus_to_exitcode(status) != 0:
            failed.append(i)
    wall = time.monotonic() - start

    if failed:
        first = prepared[min(failed)]
        sys.stderr.write("client %d of %d failed (%s):\n" % (min(failed), args.clients, " ".join(first[0])))
        with open(first[3], "rb") as f:
            sys.stderr.write(f.read()[-2000:].decode(errors="replace"))
    print("%d %d %d %d %d %d" % (wall * 1000, len(failed), cpu * 1000, rss, signal_ms, seen_ms))


if __name__ == "__main__":
    main()
