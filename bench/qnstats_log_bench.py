"""QNStats' log parser against pflogsumm: a server log of about 500 MB in
this server's format and a Postfix log of the same messages (count, senders,
recipients and sizes), both generated here, each summarised once while
/usr/bin/time measures the wall time and the peak memory.

Usage: qnstats_log_bench.py <release build dir> [size in MB, default 500] [work dir, default /tmp]
The logs are deleted afterwards."""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()


def server_block(i, t, size, sender, rcpt, subject, session):
    stamp = time.strftime("%a %Y-%m-%d %H:%M:%S", time.gmtime(t)) + ": "
    tag = "[%d:1] " % session
    lines = [
        "Accepting SMTP connection from [127.0.0.1]",
        "220 d.test ESMTP service ready [1] using Quillon v3.0.1",
        "ehlo client.test",
        "250-d.test Hello [127.0.0.1], ESMTP hello!",
        "250 SIZE",
        "mail FROM:<%s> size=%d" % (sender, size),
        "250 <%s>, Sender ok" % sender,
        "rcpt TO:<%s>" % rcpt,
        "250 <%s>, Recipient ok" % rcpt,
        "data",
        "Storing </srv/quillon/SMTPIN/qn50%09d.tmp>" % i,
        "354 Enter mail, end with <CRLF>.<CRLF>",
        "250 Ok, message saved",
        "Shuffling message(s) into proper queue(s)",
        "QUIT",
        "221 See ya in cyberspace",
        "SMTP session successful, %d bytes transferred." % size,
    ]
    out = "".join(stamp + tag + l + "\r\n" for l in lines) + stamp + "----------\r\n"
    out += "".join(stamp + "[RFC822] " + l + "\r\n" for l in (
        "Parsing Message </srv/quillon/LOCALQ/qn50%09d.msg>" % i, "From: " + sender, "To: " + rcpt,
        "Subject: " + subject))
    return out + stamp + "----------\r\n"


def postfix_block(i, t, size, sender, rcpt):
    tm = time.gmtime(t)
    stamp = "%s %2d %s mail " % (MONTHS[tm.tm_mon - 1], tm.tm_mday, time.strftime("%H:%M:%S", tm))
    qid = "%010X" % (0x1000000000 + i)
    pid = 1000 + i % 30000
    return "".join(stamp + l + "\n" for l in (
        "postfix/smtpd[%d]: connect from client.test[127.0.0.1]" % pid,
        "postfix/smtpd[%d]: %s: client=client.test[127.0.0.1]" % (pid, qid),
        "postfix/cleanup[%d]: %s: message-id=<%d@client.test>" % (pid + 1, qid, i),
        "postfix/qmgr[999]: %s: from=<%s>, size=%d, nrcpt=1 (queue active)" % (qid, sender, size),
        "postfix/local[%d]: %s: to=<%s>, relay=local, delay=0.11, delays=0.05/0.01/0/0.05, dsn=2.0.0, "
        "status=sent (delivered to mailbox)" % (pid + 2, qid, rcpt),
        "postfix/qmgr[999]: %s: removed" % qid,
        "postfix/smtpd[%d]: disconnect from client.test[127.0.0.1] ehlo=1 mail=1 rcpt=1 data=1 quit=1 commands=5"
        % pid))


def make_logs(work, target_bytes):
    rnd = random.Random(52)
    server_path, postfix_path = os.path.join(work, "QUILLON.LOG"), os.path.join(work, "maillog")
    t = 1797292800  # 2026-12-15 00:00:00 UTC
    n = 0
    written = 0
    with open(server_path, "w", newline="") as s, open(postfix_path, "w", newline="") as p:
        sb, pb = [], []
        while written < target_bytes:
            size = rnd.choice((800, 2000, 4000, 12000, 60000, 250000))
            sender = "user%d@remote%d.test" % (rnd.randrange(500), rnd.randrange(20))
            rcpt = "box%d@d.test" % rnd.randrange(200)
            block = server_block(n, t, size, sender, rcpt, "Message number %d" % n, n % 1000)
            sb.append(block)
            pb.append(postfix_block(n, t, size, sender, rcpt))
            written += len(block)
            n += 1
            t += 1 if n % 3 == 0 else 0
            if len(sb) >= 2000:
                s.write("".join(sb))
                p.write("".join(pb))
                sb, pb = [], []
        s.write("".join(sb))
        p.write("".join(pb))
    return server_path, postfix_path, n


def measured(cmd, out_path):
    with open(out_path, "wb") as out:
        start = time.monotonic()
        r = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=out, stderr=subprocess.PIPE, text=True)
        wall = time.monotonic() - start
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr[-2000:]))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))
    cpu = sum(float(re.search(r"%s time \(seconds\): ([\d.]+)" % k, r.stderr).group(1)) for k in ("User", "System"))
    return wall, rss, cpu


def main():
    build = os.path.abspath(sys.argv[1])
    size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    work = tempfile.mkdtemp(prefix="qn_statsbench_", dir=sys.argv[3] if len(sys.argv) > 3 else None)
    qnstats = os.path.join(build, "admintools", "qnstats")
    pflogsumm = shutil.which("pflogsumm") or "/usr/sbin/pflogsumm"
    try:
        t0 = time.monotonic()
        server_log, postfix_log, n = make_logs(work, size_mb * 1000 * 1000)
        print("generated %d messages in %.0f s: server log %.1f MB, Postfix log %.1f MB" % (
            n, time.monotonic() - t0, os.path.getsize(server_log) / 1e6, os.path.getsize(postfix_log) / 1e6))
        sys.stdout.flush()
        report = os.path.join(work, "report.txt")
        ours, ours_rss, ours_cpu = measured([qnstats, "/LN", server_log, report, "--app-dir", work], os.devnull)
        rows = sum(1 for line in open(report, encoding="latin-1") if line.startswith("SMTP Inbound    "))
        if rows != n:
            sys.exit("qnstats listed %d SMTP sessions, expected %d" % (rows, n))
        summary = open(report, encoding="latin-1").read()[-400:]
        peer, peer_rss, peer_cpu = measured([pflogsumm, postfix_log], os.path.join(work, "pflogsumm.txt"))
        got = open(os.path.join(work, "pflogsumm.txt"), encoding="latin-1").read()
        m = re.search(r"(\d+)\s+received", got)
        if not m or int(m.group(1)) != n:
            sys.exit("pflogsumm counted %s received, expected %d" % (m.group(1) if m else "nothing", n))
        print("qnstats /LN : %.2f s wall (%.2f s CPU), %.0f msg/s, %.0f MB/s, peak RSS %.1f MB" % (
            ours, ours_cpu, n / ours, os.path.getsize(server_log) / 1e6 / ours, ours_rss / 1024))
        print("pflogsumm   : %.2f s wall (%.2f s CPU), %.0f msg/s, %.0f MB/s, peak RSS %.1f MB" % (
            peer, peer_cpu, n / peer, os.path.getsize(postfix_log) / 1e6 / peer, peer_rss / 1024))
        print("speed ratio (ours / pflogsumm, messages per second): %.1fx wall, %.1fx CPU" % (
            peer / ours, peer_cpu / ours_cpu))
        print("qnstats summary tail:\n" + summary.replace("\r", ""))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
