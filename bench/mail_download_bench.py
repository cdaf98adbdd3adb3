#!/usr/bin/env python3
"""Downloads N messages of mixed sizes (default 2000) from a throwaway local Dovecot over IMAPS, once with
the mail download engine and once with a plain Python imaplib client doing the same loop (EXAMINE,
SEARCH ALL, FETCH n BODY.PEEK[] per message, one file per message), and prints messages per second and
peak memory of each. Run as root (the test server's mail belongs to the "mail" user):

    bench/mail_download_bench.py BUILD_DIR [N]     BUILD_DIR configured with -DVELLORAN_BENCH=ON
"""
import os
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(root, "build")
count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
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
imap.close()
imap.logout()
print(stored)
'''


def measured(cmd, env):
    """Runs cmd; its output, wall seconds and peak resident memory in MiB."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    took = time.monotonic() - start
    if status != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), err.decode(errors="replace")))
    return out.decode().split(), took, usage.ru_maxrss / 1024


def main():
    if not os.access(bench_exe, os.X_OK):
        sys.exit("build %s first (cmake -DVELLORAN_BENCH=ON, target mail_download_bench)" % bench_exe)
    work = tempfile.mkdtemp(prefix="velloran-mail-bench-")
    env_file = os.path.join(work, "dovecot.env")
    fixture = os.path.join(root, "tests", "fixtures", "dovecot.sh")
    clients = [("velloran", [bench_exe]), ("python imaplib", [sys.executable, "-c", REFERENCE])]
    rows = []
    try:
        for name, cmd in clients:
            # A freshly seeded server per client: the first FETCH of a message sets its \Seen flag,
            # which costs the server more than later fetches.
            subprocess.run([fixture, "start", env_file, str(count)], check=True)
            server = dict(line.strip().split("=", 1) for line in open(env_file))
            env = dict(os.environ, SSL_CERT_FILE=server["CA_FILE"], APPDATA=os.path.join(work, "appdata"))
            args = ["localhost", server["IMAPS_PORT"], "bench", "secret-bench"]
            if not rows:
                cur = os.path.join(server["DOVECOT_DIR"], "mail", "bench", "Maildir", "cur")
                total = sum(os.path.getsize(os.path.join(cur, f)) for f in os.listdir(cur))
                print("%d messages, %.1f MiB on the server" % (count, total / 2**20))
            target = os.path.join(work, name.replace(" ", "_"))
            os.makedirs(target)
            for phase in ("first run", "second run (all present)"):
                _, took, rss = measured(cmd + args + [target], env)
                rows.append(("%s, %s" % (name, phase), took, rss))
            subprocess.run([fixture, "stop", env_file])
    finally:
        subprocess.run([fixture, "stop", env_file])
        subprocess.run(["rm", "-rf", work])

    print("%-40s %9s %12s %14s" % ("client", "seconds", "messages/s", "peak RSS MiB"))
    for name, took, rss in rows:
        print("%-40s %9.2f %12.0f %14.1f" % (name, took, count / took, rss))


main()
