#!/usr/bin/env python3
"""build/convert against md4c, end to end, side by side.

Runs build/convert and the md4c driver (build/bench/md4c_convert, built when
Debian's libmd4c-html0-dev is installed) on the same inputs, alternating one
run of each per round, and prints per case the median wall time of each, the
median of the per-round time ratios (convert / md4c), and the median peak RSS
and minor page faults of each (from /usr/bin/time). Cases:

  corpus, file:   standard input is the corpus file, standard output /dev/null
  corpus, pipe:   both through pipes (this script writes and drains them)
  1 KiB, file:    the first 1 KiB of the corpus (to a line end): start-up
  4 KiB, file:    the same at 4 KiB
  pathological:   every input of convert_bench's family (1 MiB each), through
                  convert from a file; time ratio to plain_text, and the same
                  per byte of output (deep nesting writes ~27 bytes per byte)

  bench/convert_vs_md4c.py [BUILD_DIR] [--rounds N] [--no-pathological]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


USAGE_FILE = os.path.join(tempfile.gettempdir(), f"convert_vs_md4c.{os.getpid()}")


def run_once(argv, data_path=None, data=None):
    """Runs argv once; input from data_path (a file) or data (through a pipe).
    Returns (wall seconds, peak RSS in KiB, minor faults, output bytes). Peak
    RSS and faults come from /usr/bin/time, a small parent: a child forked
    from this script would inherit the script's own peak RSS."""
    argv = ["/usr/bin/time", "-f", "%M %R", "-o", USAGE_FILE] + argv
    out_bytes = 0
    if data_path is not None:
        with open(data_path, "rb") as stdin, open(os.devnull, "wb") as stdout:
            start = time.perf_counter()
            proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout)
            _, status, _ = os.wait4(proc.pid, 0)
            wall = time.perf_counter() - start
        out_bytes = -1
    else:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def feed():
            try:
                proc.stdin.write(data)
            finally:
                proc.stdin.close()

        counted = [0]

        def drain():
            while True:
                chunk = proc.stdout.read1(1 << 16)
                if not chunk:
                    break
                counted[0] += len(chunk)

        threads = [threading.Thread(target=feed), threading.Thread(target=drain)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        _, status, _ = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        out_bytes = counted[0]
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {proc.returncode}")
    with open(USAGE_FILE) as f:
        peak_kib, minor_faults = (int(v) for v in f.read().split()[-2:])
    return wall, peak_kib, minor_faults, out_bytes


def compare(name, ours, peer, rounds, data_path=None, data=None):
    rows = {"ours": [], "peer": []}
    for i in range(rounds):
        order = [("ours", ours), ("peer", peer)] if i % 2 == 0 else [("peer", peer), ("ours", ours)]
        for key, argv in order:
            rows[key].append(run_once(argv, data_path, data))
    ratios = [o[0] / p[0] for o, p in zip(rows["ours"], rows["peer"])]
    med = lambda key, k: statistics.median(r[k] for r in rows[key])
    print(f"{name:<24} convert {med('ours', 0) * 1e3:8.2f} ms  md4c {med('peer', 0) * 1e3:8.2f} ms"
          f"  ratio {statistics.median(ratios):5.2f}"
          f"  | peak RSS {med('ours', 1) / 1024:6.1f} / {med('peer', 1) / 1024:6.1f} MB"
          f"  | minor faults {med('ours', 2):7.0f} / {med('peer', 2):7.0f}")
    return rows


def median_time(argv, path, rounds):
    return statistics.median(run_once(argv, data_path=path)[0] for _ in range(rounds))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--no-pathological", action="store_true")
    args = parser.parse_args()
    convert = [os.path.join(args.build, "convert")]
    md4c = [os.path.join(args.build, "bench", "md4c_convert")]
    if not os.path.exists(md4c[0]):
        sys.exit("no md4c driver: apt-get install -y libmd4c-dev libmd4c-html0-dev, then rebuild")
    corpus = os.environ.get("CONVERT_BENCH_CORPUS", os.path.join(ROOT, "bench", "corpus", "corpus.md"))
    if not os.path.exists(corpus):
        sys.exit("no corpus: run bench/corpus/make_corpus.sh")

    with open("/proc/cpuinfo") as f:
        model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "?")
    print(f"machine: {os.cpu_count()} CPUs, {model}; load average {os.getloadavg()[0]:.1f}; "
          f"{args.rounds} rounds, alternating")
    with open(corpus, "rb") as f:
        text = f.read()
    with tempfile.TemporaryDirectory() as work:
        compare(f"corpus ({len(text) / 1e6:.1f} MB), file", convert, md4c, args.rounds, data_path=corpus)
        compare("corpus, pipes", convert, md4c, args.rounds, data=text)
        for size in (1024, 4096):
            article = text[: text.rfind(b"\n", 0, size) + 1]
            path = os.path.join(work, f"article{size}.md")
            with open(path, "wb") as f:
                f.write(article)
            compare(f"{len(article)}-byte article, file", convert, md4c, args.rounds * 3, data_path=path)
        if args.no_pathological:
            return
        inputs = os.path.join(work, "inputs")
        subprocess.run([os.path.join(args.build, "bench", "convert_bench"), f"--write_inputs={inputs}"],
                       check=True)
        names = sorted(n[:-3] for n in os.listdir(inputs))
        names.remove("plain_text")
        rounds = max(5, args.rounds // 2)
        print(f"pathological family, 1 MiB each, through build/convert from a file, medians of {rounds}:")
        print(f"{'input':<30} {'ms':>8} {'ratio':>6} {'out/in':>7} {'ratio per out byte':>19} {'md4c ms':>8}")
        def measure(name):
            path = os.path.join(inputs, name + ".md")
            ours = median_time(convert, path, rounds)
            peer = median_time(md4c, path, rounds)
            size = os.path.getsize(path)
            out = len(subprocess.run(convert, stdin=open(path, "rb"), capture_output=True).stdout)
            return ours, peer, out / size
        base, base_peer, base_out = measure("plain_text")
        print(f"{'plain_text (baseline)':<30} {base * 1e3:8.2f} {1:6.2f} {base_out:7.2f} {1:19.2f} {base_peer * 1e3:8.2f}")
        for name in names:
            ours, peer, out = measure(name)
            ratio = ours / base
            # Per byte of output where the output is larger than plain text's.
            per_out = ratio * base_out / max(out, base_out)
            print(f"{name:<30} {ours * 1e3:8.2f} {ratio:6.2f} {out:7.2f} {per_out:19.2f} {peer * 1e3:8.2f}")


if __name__ == "__main__":
    main()
