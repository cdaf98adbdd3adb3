#!/usr/bin/env python3
"""Downloads N messages of mixed sizes (default 2000) from a throwaway local Dovecot over IMAPS, with the
mail download engine and with a plain Python imaplib client doing the same loop (EXAMINE, SEARCH ALL,
FETCH n BODY.PEEK[] per message, one file per message), twice each into the same folder: a first run that
stores everything and a second run over the unchanged mailbox. Prints, as medians over REPEATS rounds
(default 3), seconds, messages per second, peak memory and the bytes the server sent (the IMAP bytes
inside TLS, from the server's raw session log). Run as root (the test server's mail belongs to the "mail" user):

    bench/mail_download_bench.py BUILD_DIR [N] [REPEATS]     BUILD_DIR configured with -DVELLORAN_BENCH=ON
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(root, "build")
count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
bench_exe = os.path.join(build, "bench", "mail_download_bench")

REFERENCE = r'''
import imaplib, os, ssl, sys
host, port, user, password, target = sys.argv[1:6]
imap = imaplib.IMAP4_SSL(host, int(port), ssl_context=ssl.create_default_context())
imap.login(user, password)
imap.select('"INBOX"', readonly=True)
stored = 0
for number in imap.search(None, "ALL")[1][0].split():
    data = imap.fetch(number, "(BODY.PEEK[])")[1][0][1]
    path = os.path.join(target, number.decode() + ".eml")
    if not os.path.exists(path):
        with open(path + ".tmp", "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.rename(path + ".tmp", path)
        stored += 1
imap.logout()
print(stored)
'''


def measured(cmd, env):
    """Runs cmd; wall seconds and peak resident memory in MiB."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    took = time.monotonic() - start
    if status != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), err.decode(errors="replace")))
    return took, usage.ru_maxrss / 1024


def sessions(rawlog):
    return set(f for f in os.listdir(rawlog) if f.endswith(".out"))


def sent_by_server(rawlog, before):
    """Bytes the server sent in the sessions logged since before: the raw log's lines without the time
    stamp that begins each of them."""
    total = 0
    for name in sessions(rawlog) - before:
        with open(os.path.join(rawlog, name), "rb") as f:
            for line in f:
                total += len(line) - line.index(b" ") - 1
    return total


def main():
    if not os.access(bench_exe, os.X_OK):
        sys.exit("build %s first (cmake -DVELLORAN_BENCH=ON, target mail_download_bench)" % bench_exe)
    work = tempfile.mkdtemp(prefix="velloran-mail-bench-")
    env_file = os.path.join(work, "dovecot.env")
    fixture = os.path.join(root, "tests", "fixtures", "dovecot.sh")
    clients = [("velloran", [bench_exe]), ("python imaplib", [sys.executable, "-c", REFERENCE])]
    phases = ("first run", "second run (all present)")
    results = {}
    try:
        # BODY.PEEK[] leaves the flags alone, so one server serves every round unchanged.
        subprocess.run([fixture, "start", env_file, str(count)], check=True)
        server = dict(line.strip().split("=", 1) for line in open(env_file))
        env = dict(os.environ, SSL_CERT_FILE=server["CA_FILE"], APPDATA=os.path.join(work, "appdata"))
        args = ["localhost", server["IMAPS_PORT"], "bench", "secret-bench"]
        mail = os.path.join(server["DOVECOT_DIR"], "mail", "bench")
        cur = os.path.join(mail, "Maildir", "cur")
        mailbox = sum(os.path.getsize(os.path.join(cur, f)) for f in os.listdir(cur))
        print("%d messages, %.1f MiB on the server; medians of %d rounds" % (count, mailbox / 2**20, repeats))
        for round_ in range(repeats):
            for name, cmd in clients:
                target = os.path.join(work, "%s-%d" % (name.replace(" ", "_"), round_))
                os.makedirs(target)
                for phase in phases:
                    before = sessions(os.path.join(mail, "rawlog"))
                    took, rss = measured(cmd + args + [target], env)
                    received = sent_by_server(os.path.join(mail, "rawlog"), before)
                    results.setdefault((name, phase), []).append((took, rss, received))
                subprocess.run(["rm", "-rf", target])
    finally:
        subprocess.run([fixture, "stop", env_file])
        subprocess.run(["rm", "-rf", work])

    print("%-42s %9s %12s %14s %16s %10s" % ("client", "seconds", "messages/s", "peak RSS MiB", "bytes received",
                                             "% mailbox"))
    for name, _ in clients:
        for phase in phases:
            rows = results[(name, phase)]
            took = statistics.median(r[0] for r in rows)
            rss = statistics.median(r[1] for r in rows)
            received = statistics.median(r[2] for r in rows)
            print("%-42s %9.2f %12.0f %14.1f %16d %9.2f%%" % ("%s, %s" % (name, phase), took, count / took, rss,
                                                               received, 100.0 * received / mailbox))


main()
