#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The table writer of scripts/bench.

report.py --results FILE [--out FILE] [--info KEY=VALUE]... [--note TEXT] [--smoke]

Reads the JSON lines that bench_yaml and bench_runner printed, computes
medians and ratios, judges the targets, prints the tables on standard output
and, with --out, writes them as a Markdown page together with the machine the
run was made on. Only the standard library is used.

Ratios are taken per repetition (each rep's own load+save+destroy over the same rep's
floor, each round's peer over the same round's own run) and their median is
reported, so that the machine's drift during a run cancels out; the spread of
a figure is the range from its first to its third quartile over the reps or
rounds. MB are 10^6 bytes; MiB are 2^20.
"""
import argparse
import json
import os
import platform
import statistics
import sys

MIB = 1 << 20

# The targets: (name, limit). Each is judged by the table below.
LOAD_SAVE_LIMIT = 1.5   # load+save+destruction time over libyaml's event parse
ANCHORS_LIMIT = 2.0     # the same for the document with anchors
PEER_MIN = 50.0          # peer's whole round trip over ours, at 5 MB and 50 MB
RERUN_LIMIT = 1.40       # installer re-run over the static floor of its children
LINEAR_LIMIT = 1.2       # load+save+destroy over the event parse, at 50 MB over 5 MB
RSS_FACTOR = 3          # peak RSS over the document's bytes, at 50 MB

# The document styles of docgen.h, in the order the tables show them.
STYLES = {
    "settings": "generated settings",
    "settings+rerun": "generated settings, re-run",
    "dump": "print-server dump",
    "anchors": "dump with anchors",
    "flowlist": "one-line flow list",
}


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def paired(num, den):
    return [a / b for a, b in zip(num, den) if b > 0]


def quartiles(xs):
    """The first and third quartiles of xs (both its value when it has one)."""
    if not xs:
        return float("nan"), float("nan")
    if len(xs) == 1:
        return xs[0], xs[0]
    q = statistics.quantiles(xs, n=4, method="inclusive")
    return q[0], q[2]


def spread(xs, fmt="%.2fx"):
    """The quartiles of xs as a range, for the tables."""
    if len(xs) < 2:
        return "one round" if xs else ""
    lo, hi = quartiles(xs)
    return (fmt + "-" + fmt) % (lo, hi)


def paired_diff(a, b):
    """The median of each round's a - b: the drift of a loaded machine falls
    on both runs of a round alike, and cancels."""
    return median([x - y for x, y in zip(a, b)])


def pct(part, whole):
    return "%.0f%%" % (part / whole * 100) if whole == whole and whole > 0 else "an unmeasured share"


def doc_label(n):
    for unit, scale in (("MB", 10**6), ("KB", 10**3)):
        if n >= scale:
            return "%g %s" % (round(n / scale), unit)
    return "%d B" % n


def mbps(nbytes, ns):
    return nbytes / ns * 1e3 if ns > 0 else float("nan")


def ms(ns):
    return "%.2f" % (ns / 1e6) if ns < 1e10 else "%.0f" % (ns / 1e6)


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def judge_max(value, limit):
    """A measured value that must stay at or below limit."""
    if value != value:
        return "not measured", ""
    if value <= limit:
        return "met", "%.0f%% headroom" % ((1 - value / limit) * 100)
    return "MISSED", "%.0f%% over" % ((value / limit - 1) * 100)


def judge_min(value, limit):
    """A measured value that must reach limit."""
    if value != value:
        return "not measured", ""
    if value >= limit:
        return "met", "%.1fx above" % (value / limit)
    return "MISSED", "%.1fx short" % (limit / value)


def machine(info):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = "unknown"
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem = "%.1f GiB" % (int(line.split()[1]) * 1024 / (1 << 30))
                    break
    except OSError:
        pass
    rows = [
        ("CPU", cpu),
        ("cores", str(os.cpu_count())),
        ("memory", mem),
        ("kernel", platform.release()),
    ]
    rows += [(k, v) for k, v in info]
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--out")
    ap.add_argument("--info", action="append", default=[])
    ap.add_argument("--note")
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    info = []
    for item in args.info:
        k, _, v = item.partition("=")
        info.append((k, v))

    inproc, peer, whole, skipped, children, rss_runs, shapes = [], [], [], [], [], [], []
    clones, growth_runs = [], []
    flush, flushtimes, startup, loader = {}, {}, None, None
    with open(args.results) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            r = json.loads(line)
            if r["bench"] == "inproc":
                inproc.append(r)
            elif r["bench"] == "proc" and r.get("kind") == "peer":
                peer.append(r)
            elif r["bench"] == "proc" and r.get("kind") == "rss":
                rss_runs.append(r)
            elif r["bench"] == "proc" and r.get("kind") in ("rerun", "first"):
                whole.append(r)
            elif r["bench"] == "proc" and r.get("kind") == "clone":
                clones.append(r)
            elif r["bench"] == "proc" and r.get("kind") in ("growth-first", "growth-rerun"):
                growth_runs.append(r)
            elif r["bench"] == "flushtime":
                flushtimes[r["repo"]] = r
            elif r["bench"] == "proc" and r.get("kind") == "startup":
                startup = r
            elif r["bench"] == "flush":
                flush[(r["fs"], r["run"])] = r
            elif r["bench"] == "children":
                children.append(r)
            elif r["bench"] == "loader":
                loader = r
            elif r["bench"] == "skipped":
                skipped.append(r)
            elif r["bench"] == "shape_rss":
                shapes.append(r)
    order = list(STYLES)
    style_of = lambda r: r.get("style", "settings")
    inproc.sort(key=lambda r: (order.index(style_of(r)), r["bytes"]))
    peer.sort(key=lambda r: int(r["bytes"]))
    rss_runs.sort(key=lambda r: (order.index(style_of(r)), int(r["bytes"])))

    # (target, measured, verdict, margin) by kind, shown in this order.
    kinds = ["load+save", "rerun", "clone", "flush", "peer", "linear", "rss", "skipped"]
    by_kind = {k: [] for k in kinds}
    sections = []

    # 1. Load and save in process against the event-parse floor.
    rows = []
    per_byte = {}
    parse_ns = {}
    paid_ratio = {}
    for r in inproc:
        n = r["bytes"]
        style = style_of(r)
        fl, ld, sv = r["floor_ns"], r["load_ns"], r["save_ns"]
        ds = r.get("destroy_ns", [0] * len(fl))
        both = [a + b for a, b in zip(ld, sv)]
        paid = [a + b for a, b in zip(both, ds)]
        ratio_both = median(paired(both, fl))
        ratio_paid = median(paired(paid, fl))
        if style == "settings":
            per_byte[r["requested"]] = (median(paid) / n, median(fl) / n)
            parse_ns[r["requested"]] = median(fl)
        rows.append([
            STYLES[style], doc_label(r["requested"]), n, r["reps"],
            "%.1f" % mbps(n, median(fl)), "%.1f" % mbps(n, median(paid)),
            "%.2fx" % median(paired(ld, fl)), "%.2fx" % median(paired(sv, fl)),
            "%.2fx" % median(paired(ds, fl)), "%.2fx" % ratio_both, "**%.2fx**" % ratio_paid,
        ])
        if style == "settings":
            paid_ratio[r["requested"]] = paired(paid, fl)
        if style in ("settings", "dump", "anchors"):
            limit = ANCHORS_LIMIT if style == "anchors" else LOAD_SAVE_LIMIT
            by_kind["load+save"].append(("load+save+destruction within %.1fx of the event parse, %s, %s" %
                            (limit, STYLES[style], doc_label(r["requested"])),
                            "%.2fx" % ratio_paid, spread(paired(paid, fl))) +
                            judge_max(ratio_paid, limit))
    if rows:
        sections.append((
            "YAML load and save in one process, against libyaml's raw event parse",
            "Medians over the reps; a rep is the event parse, the load into an Element, "
            "the save (the two puts and all that the document handle's save does before "
            "the backup: the rendering, compared piece by piece with the file as it is "
            "made, and for a change the text to write, in room for 1.5 times the "
            "document; the backup's copy, the flushes and the file's replacement are the "
            "whole run's) and the destruction of the tree, alternated. A first run's save "
            "is a change: the generated documents are not in the writer's layout. The "
            "re-run row loads what that save wrote for the generated settings, and its "
            "save finds the file unchanged. Ratios are the medians of each rep's time over the same "
            "rep's event parse; the last column is what a run pays. Documents: the "
            "generated settings (docgen.h), the print server's own dump (safe_dump layout: "
            "plugin sections, lists of small mappings, folded long texts), the same with "
            "anchored defaults that every plugin merges and aliases, and a one-line flow "
            "list of small numbers.",
            table(["document", "size", "bytes", "reps", "event parse MB/s", "paid MB/s",
                   "load / parse", "save / parse", "destroy / parse", "load+save / parse",
                   "load+save+destroy / parse"], rows)))

    # 2. Whole processes against the peer, and peak RSS.
    rows, mem_rows, mem_runs = [], [], []
    for r in peer:
        n = int(r["bytes"])
        req = int(r["requested"])
        ours = r["commands"]["ours"]
        them = r["commands"]["peer"]
        ratio = median(paired(them["wall_ns"], ours["wall_ns"]))
        bound = median(them["wall_ns"]) / parse_ns[req] if req in parse_ns else float("nan")
        rows.append([
            doc_label(req), n, r["rounds"], ms(median(ours["wall_ns"])),
            ms(median(them["wall_ns"])), "**%.1fx**" % ratio, "%.0fx" % bound,
            "%.1f" % (median(ours["maxrss_kib"]) / 1024),
            "%.1f" % (median(them["maxrss_kib"]) / 1024),
        ])
        if req >= 5 * 10**6:
            by_kind["peer"].append(("at least %.0fx faster than the peer, %s" % (PEER_MIN, doc_label(req)),
                            "%.1fx" % ratio,
                            spread(paired(them["wall_ns"], ours["wall_ns"]), "%.1fx")) +
                           judge_min(ratio, PEER_MIN))
        mem_runs.append(("settings", req, n, ours["maxrss_kib"]))
    for r in rss_runs:
        mem_runs.append((style_of(r), int(r["requested"]), int(r["bytes"]),
                         r["commands"]["ours"]["maxrss_kib"]))
    for style, req, n, maxrss in mem_runs:
        rss = max(maxrss) * 1024
        mem_rows.append([STYLES[style], doc_label(req), n, "%.1f" % (rss / MIB),
                         "**%.2fx**" % (rss / n)])
        if req == 50 * 10**6 and style != "flowlist":
            by_kind["rss"].append(("peak RSS at most %dx the document, %s, %s" %
                            (RSS_FACTOR, STYLES[style], doc_label(req)),
                            "%.2fx (%.1f MiB)" % (rss / n, rss / MIB),
                            "%.2fx-%.2fx over %d round%s" % (
                                min(maxrss) * 1024 / n, rss / n, len(maxrss),
                                "" if len(maxrss) == 1 else "s")) +
                           judge_max(rss / n, RSS_FACTOR))
    if rows:
        runner_rss = max(r["runner_maxrss_kib"] for r in peer) / 1024
        sections.append((
            "The whole round trip against the peer (PyYAML's C loader and dumper)",
            "Each run is a whole process: read the file, load, put serial.port and "
            "serial.additionalPorts, render, write the result. Ours is bench_roundtrip, the "
            "peer is peer_roundtrip.py under Debian's python3; they run in turn, round after "
            "round (one round only at 50 MB, where the peer takes about a minute and a half). "
            "The ratio is the median of each round's peer time over the same round's own. "
            "The column peer / event parse is the peer's time over libyaml's bare event "
            "parse of the same bytes (from the in-process table): no loader built on that "
            "parser can beat the peer by more.",
            table(["document", "bytes", "rounds", "ours ms", "peer ms", "peer / ours",
                   "peer / event parse", "ours peak RSS MiB", "peer peak RSS MiB"], rows)))
    if mem_rows:
        runner_rss = max(r["runner_maxrss_kib"] for r in peer + rss_runs) / 1024
        sections.append((
            "Peak memory of a whole load and save",
            "ru_maxrss of bench_roundtrip (the largest over its rounds): the file's text "
            "and the tree while it loads, then the tree and the rendered text (the "
            "document handle keeps no copy of the file's text). It includes what every "
            "process of the runner starts with (at least %.1f MiB). RSS / bytes is the "
            "peak over the document's size." % runner_rss,
            table(["document", "size", "bytes", "peak RSS MiB", "RSS / bytes"], mem_rows)))

    # 2b. Memory by shape, against the address-space limit of pi's child.
    if shapes:
        rows = []
        for r in shapes:
            n = int(r["bytes"])
            rss = r["maxrss_kib"] * 1024
            rows.append([r["shape"], n, "%.1f" % (rss / MIB) if r["rc"] == 0 else "failed",
                         "%.1f" % (rss / n) if r["rc"] == 0 else "",
                         "loads and saves" if r["limited_rc"] == 0 else "ends: out of memory"])
        sections.append((
            "Memory by shape, and the limit of pi's child",
            "bench_roundtrip (the settings step's load, put, render and write, as pi's child "
            "does it) on documents of two shapes: the print server's kind, and a one-line list "
            "of small numbers (\"k: [1,1,...]\"), the worst shape for the tree. Peak RSS "
            "(ru_maxrss) without a limit, in bytes per byte of the input, and the outcome "
            "under the child's address-space limit of %.0f MiB (prlimit --as)." %
            (shapes[0]["limit_bytes"] / MIB),
            table(["document", "bytes", "peak RSS MiB", "peak bytes per input byte",
                   "within the limit"], rows)))

    # 3. Scaling. Times per byte at different sizes are taken at different
    # moments and track the machine's load; what is judged is the paired
    # figure, each rep's load+save+destruction over the same rep's event
    # parse, at 50 MB over that at 5 MB.
    if per_byte:
        sizes = sorted(per_byte)
        header = [""] + [doc_label(n) for n in sizes]
        ours = ["load+save+destroy ns/B"] + ["%.2f" % per_byte[n][0] for n in sizes]
        parse = ["event parse ns/B"] + ["%.2f" % per_byte[n][1] for n in sizes]
        ratio = ["load+save+destroy / event parse, paired"] + [
            "%.2fx" % median(paid_ratio[n]) for n in sizes]
        have = 5 * 10**6 in per_byte and 50 * 10**6 in per_byte
        target = ("load+save+destruction over the event parse at 50 MB within %.1fx of that "
                  "at 5 MB" % LINEAR_LIMIT)
        if have:
            small, large = paid_ratio[5 * 10**6], paid_ratio[50 * 10**6]
            growth = median(large) / median(small)
            lo_s, hi_s = quartiles(small)
            lo_l, hi_l = quartiles(large)
            header.append("50 MB / 5 MB")
            ours.append("%.2fx" % (per_byte[50 * 10**6][0] / per_byte[5 * 10**6][0]))
            parse.append("%.2fx" % (per_byte[50 * 10**6][1] / per_byte[5 * 10**6][1]))
            ratio.append("**%.2fx**" % growth)
            by_kind["linear"].append((target, "%.2fx" % growth,
                                      "%.2fx-%.2fx" % (lo_l / hi_s, hi_l / lo_s)) +
                                     judge_max(growth, LINEAR_LIMIT))
        else:
            by_kind["linear"].append((target, "", "", "not measured",
                                      "needs the 5 MB and 50 MB documents"))
        sections.append((
            "Scaling: time per byte",
            "Median load+save+destruction time per byte of the generated settings at "
            "each size and the event parse's, from the in-process table, and the paired "
            "ratio of the two. Times per byte at two sizes are measured at different "
            "moments, so their quotient moves with the machine's load (the bare event "
            "parse's with it); the paired ratio does not, and its growth from 5 MB to 50 MB "
            "is what the target judges. Its spread runs from the quotient of the 50 MB "
            "ratio's first quartile over the 5 MB ratio's third to that of the third over "
            "the first.",
            table(header, [ours, parse, ratio])))

    # 4. Whole runs against the children's floor, with their flushes.
    disk = dict(info).get("ext4 image on")
    ext4_where = ("an image in a file on this machine's disk (%s), loop-mounted on /home "
                  "in the sandbox's own mount namespace, so that a flush reaches the disk" % disk
                  if disk else "not measured here")
    fs_order = {"tmpfs": 0, "ext4": 1}
    run_names = {"rerun": "re-run, nothing to change", "first": "first run"}
    rows = []
    static_rows = []
    for r in sorted(whole, key=lambda r: (fs_order.get(r["fs"], 9), r["kind"] != "rerun")):
        fs, kind = r["fs"], r["kind"]
        inst = r["commands"]["installer"]["wall_ns"]
        fl = r["commands"]["floor"]["wall_ns"]
        ratio = median(paired(inst, fl))
        fx = flush.get((fs, kind))
        counts = "%d + %d" % (fx["file"], fx["dir"]) if fx else "not counted"
        if fx and fx["whole"]:
            counts += " + %d whole-system" % fx["whole"]
        replaced = ", ".join(p.rsplit("/", 1)[-1] for p in fx["replaced"]) if fx else ""
        rows.append([fs, run_names[kind], r["rounds"], ms(median(inst)), ms(median(fl)),
                     ms(paired_diff(inst, fl)), "**%.2fx**" % ratio, spread(paired(inst, fl)),
                     counts, replaced or "none"])
        if kind == "rerun":
            by_kind["rerun"].append(("re-run with nothing to change within %.2fx of the honest "
                                     "floor, /home on %s" % (RERUN_LIMIT, fs),
                                     "%.2fx" % ratio, spread(paired(inst, fl))) +
                                    judge_max(ratio, RERUN_LIMIT))
        static = r["commands"].get("static_cxx")
        if static:
            st = static["wall_ns"]
            st_ratio = median(paired(st, fl))
            saved = paired_diff(inst, st)
            rows.append([fs, "re-run, libstdc++ and libgcc linked in (not shipped)", r["rounds"],
                         ms(median(st)), ms(median(fl)), ms(paired_diff(st, fl)),
                         "**%.2fx**" % st_ratio, spread(paired(st, fl)), counts,
                         replaced or "none"])
            static_rows.append((fs, saved, median(inst), quartiles([a - b for a, b in zip(inst, st)])))
            by_kind["rerun"].append((
                "trade-off, not shipped: the same re-run with -static-libstdc++ -static-libgcc, "
                "/home on %s" % fs, "%.2fx" % st_ratio, spread(paired(st, fl)), "measured",
                "%s ms (%s) less than as shipped" % (ms(saved), pct(saved, median(inst)))))
    for fs in sorted({k[0] for k in flush}, key=lambda f: fs_order.get(f, 9)):
        fx = flush.get((fs, "rerun"))
        if fx:
            n = fx["file"] + fx["dir"] + fx["whole"]
            by_kind["flush"].append((
                "re-run with nothing to change: 0 flushes, /home on %s" % fs,
                "%d (%d file, %d directory)" % (n, fx["file"], fx["dir"]), "exact count",
                "met" if n == 0 else "MISSED",
                "" if n == 0 else "%d files rewritten" % len(fx["replaced"])))
        fx = flush.get((fs, "first"))
        if fx:
            k = len(fx["replaced"])
            b = len(fx.get("backups", []))
            by_kind["flush"].append((
                "first run: one file flush and one directory flush per file replaced, and one "
                "file flush per backup made, /home on %s" % fs,
                "%d file + %d directory for %d files and %d backup%s" %
                (fx["file"], fx["dir"], k, b, "" if b == 1 else "s"), "exact count",
                "met" if fx["exact"] and k > 0 else "MISSED",
                "" if fx["exact"] and k > 0 else
                ("no file replaced" if k == 0 else "flushes do not match the files")))
    # What the replacements with their flushes add: the first run's cost
    # above the floor less the re-run's, per file system.
    extra = {}
    for r in whole:
        extra.setdefault(r["fs"], {})[r["kind"]] = paired_diff(
            r["commands"]["installer"]["wall_ns"], r["commands"]["floor"]["wall_ns"])
    extra_text = "; ".join(
        "%s ms on %s" % (ms(v["first"] - v["rerun"]), fs)
        for fs, v in sorted(extra.items(), key=lambda kv: fs_order.get(kv[0], 9))
        if "first" in v and "rerun" in v)
    present = [c for c in children if c.get("mode", "present") == "present"]
    if rows:
        checked = ("and the backup copy each leaves has the same owner and mode, %s" %
                   " and ".join(sorted({c["backup"] for c in present})) if present else "")
        texts = present[0]["installer"] if present else []
        sections.append((
            "Whole runs of the installer against the honest floor",
            "Inside the namespace sandbox, on the sample device with everything present and "
            "trivial helper scripts, /home on tmpfs and on ext4 (%s). The floor is floor_run, "
            "a static C program (no dynamic loading, no C++ runtime, no YAML library) that "
            "only starts the installer's children the way the installer does: %s, each "
            "`/bin/bash -c TEXT` by posix_spawn, the backup with pi's user and group ids, in /, "
            "in a session of its own and with the environment pi's child gives it, waiting for "
            "each. Before the timing, both programs are traced (strace -f -v -e trace=execve) "
            "and the run stops unless their bash command lines and environments are the same "
            "%s. The installer, the same installer linked with libstdc++ and libgcc inside "
            "(re-runs only) and the floor run in turn, alternated, on the CPUs that the "
            "machine table names, and each ratio is the median of each round's time over the same "
            "round's floor; the spread is its quartiles. Before every timed run of any of them "
            "the file system is "
            "synced (syncfs), so that no run pays for writing back what an earlier one left; "
            "before every first run, /home/pi is put back as it was laid out, the files the "
            "installer makes removed. Flushes are the fsync, fdatasync and sync_file_range "
            "calls of one traced run of the installer with all its children (strace -f -y), "
            "shown as file + directory; a file flush is one of a file's new content before its "
            "rename, or of the backup copy made before it is replaced, a directory flush one of "
            "the directory after a rename.%s" % (
                ext4_where, ", ".join("`%s`" % t for t in texts) or "its three children",
                checked or "not checked",
                (" A first run costs more above the floor than a re-run by %s: what it creates "
                 "and writes, the replaced files with their flushes among it." % extra_text) if extra_text else ""),
            table(["/home", "run", "rounds", "median ms", "floor ms", "above the floor ms (paired)",
                   "over the floor", "spread", "flushes (file + dir)", "files replaced"], rows)))

    # 4b. A new board's first run, which clones the hardware repository.
    if clones:
        rows = []
        for r in sorted(clones, key=lambda r: int(r["files"])):
            inst = r["commands"]["installer"]["wall_ns"]
            fl = r["commands"]["floor"]["wall_ns"]
            ratio = median(paired(inst, fl))
            ft = flushtimes.get(r["repo"])
            flush_ns = median(ft["flush_ns"]) if ft else float("nan")
            share = median(paired(ft["flush_ns"], ft["run_ns"])) if ft else float("nan")
            calls = median(ft["calls"]) if ft else 0
            name = "sample" if r["repo"] == "sample" else "about %s files" % r["repo"]
            rows.append([name, r["files"], r["rounds"], ms(median(inst)), ms(median(fl)),
                         ms(paired_diff(inst, fl)), "**%.2fx**" % ratio, spread(paired(inst, fl)),
                         "%.0f" % calls, ms(flush_ns), "%.0f%%" % (share * 100)])
            by_kind["clone"].append((
                "reported, no goal: first run with a clone against git clone + one syncfs, "
                "%s, /home on ext4" % ("the sample repository (%s files)" % r["files"]
                                       if r["repo"] == "sample" else
                                       "a repository of %s files" % r["files"]),
                "%.2fx" % ratio, spread(paired(inst, fl)), "measured",
                "the checkout's flush %.0f%% of the run" % (share * 100)))
        sections.append((
            "A new board's first run: the clone of the hardware repository",
            "The sample device without /home/pi/printer_hw, the sandbox's git service "
            "(nginx and git's http backend over HTTPS on the loopback) serving the hardware "
            "repository: the sample one and the same with about 130 and 1000 generated files "
            "of about 1.5 KB (printer macros, in directories of 50); /home on ext4 as above. "
            "The floor is `floor_run --clone TEXT`: the children above and, after the "
            "pre-script, the installer's own clone script (TEXT, taken from a traced run of the "
            "installer) run by bash as the installer runs it (in a new directory on /home's "
            "file system, umask 022, the environment the installer gives git: traced and "
            "compared as above), the checkout moved into place and one syncfs of the file "
            "system, the cheapest way to put a checkout on disk. The installer flushes the "
            "checkout entry by entry, the write-back of every file started first, so that a "
            "power cut never leaves a checkout that a later run would keep; the flush columns "
            "are those calls (fsync and sync_file_range on the checkout's entries) in five "
            "more runs with flush_timer.so preloaded, which times each call in the installer's "
            "process without stopping it as a tracer would: their median count, the median "
            "time spent in them, and the median of each run's share of its own time. These "
            "rows have no goal: they show what a new board pays.",
            table(["repository", "files", "rounds", "median ms", "floor ms",
                   "above the floor ms (paired)", "over git clone + syncfs", "spread",
                   "checkout flushes", "flush ms", "flush share of the run"], rows)))

    # 4c. Growth with the settings file's size.
    if growth_runs:
        by_size = {}
        for r in growth_runs:
            by_size.setdefault(int(r["requested"]), {})[r["kind"]] = r
        rows = []
        for req in sorted(by_size):
            row = [doc_label(req)]
            for kind in ("growth-first", "growth-rerun"):
                r = by_size[req].get(kind)
                if not r:
                    row += ["", "", "", "", ""]
                    continue
                inst = r["commands"]["installer"]["wall_ns"]
                fl = r["commands"]["floor"]["wall_ns"]
                row += [ms(median(inst)), ms(median(fl)), ms(paired_diff(inst, fl)),
                        "**%.2fx**" % median(paired(inst, fl)), spread(paired(inst, fl))]
            r = next(iter(by_size[req].values()))
            rows.insert(len(rows), row[:1] + [r["bytes"], r["rounds"]] + row[1:])
        sections.append((
            "Growth with the settings file's size",
            "The device of the whole runs above with the print server's own dump (the dump "
            "style of docgen.h, safe_dump's layout) of each size as its settings file, /home "
            "on ext4; first runs from the device as laid out, then re-runs of what a first "
            "run left, each against floor_run (whose backup copies the same file), paired and "
            "alternated as above. What grows with the file is the settings step: read, load, "
            "render, compare and, on a first run, write and flush the new file; the backup "
            "copy grows in both. There is no goal here beyond the in-process tables' own: "
            "the table shows what a run costs as the file grows.",
            table(["settings", "bytes", "rounds", "first run ms", "floor ms",
                   "above the floor ms", "over the floor", "spread", "re-run ms", "floor ms",
                   "above the floor ms", "over the floor", "spread"], rows)))

    # 5. Start-up.
    if startup:
        cmds = startup["commands"]
        shared_runs = cmds["shared"]["wall_ns"]
        static_runs = cmds["static_cxx"]["wall_ns"]
        exec_runs = cmds["exec"]["wall_ns"]
        shared, static_cxx, exec_ns = median(shared_runs), median(static_runs), median(exec_runs)
        own = paired_diff(shared_runs, exec_runs)
        own_static = paired_diff(static_runs, exec_runs)
        size_shared = int(startup["size_shared"])
        size_static = int(startup["size_static_cxx"])
        rows = [
            ["the installer as built (libstdc++ and libgcc_s shared)", ms(shared),
             ms(own), "%.0f KiB" % (size_shared / 1024)],
            ["the same, linked with -static-libstdc++ -static-libgcc", ms(static_cxx),
             ms(own_static), "%.0f KiB" % (size_static / 1024)],
            ["a static C program that returns at once (exec_floor)", ms(exec_ns), "0", ""],
        ]
        loader_text = ""
        if loader and loader.get("cycles"):
            loader_text = (" The dynamic loader's own count for the installer as built "
                           "(LD_DEBUG=statistics): %d relocations, %d of them from the lookup "
                           "cache, and %.2f million cycles in the loader, %.2f million of them "
                           "relocating; the rest of the start-up is the kernel mapping the "
                           "libraries and faulting in their pages, and the libraries' "
                           "initialisers." %
                           (loader["relocations"] or 0, loader["cached"] or 0,
                            loader["cycles"] / 1e6, (loader["relocation_cycles"] or 0) / 1e6))
        sections.append((
            "Start-up of the installer, exec to main",
            "bench_startup is the installer's own main.cc and libraries, linked as the "
            "installer is, with a main that returns at once: it loads, relocates and "
            "initialises everything the installer does before its first line runs. Each is "
            "started and waited for by bench_runner, %d rounds alternated; the column above "
            "the floor is the median over the rounds of each round's time less the same "
            "round's static floor, which is what creating, executing and ending any process "
            "costs. This is only the part before main: a whole run pays the shared libraries "
            "again in every process it forks (pi's child) and in what they touch later "
            "(lazy binding, pages faulted in), which the whole runs above measure.%s" %
            (startup["rounds"], loader_text),
            table(["program", "median ms", "above the static floor ms", "size"], rows)))
        rerun_met = bool(by_kind["rerun"]) and all(
            t[3] == "met" for t in by_kind["rerun"] if t[3] != "measured")
        if static_rows:
            saved_text = "; ".join(
                "%s ms on %s (%s of the re-run, quartiles %s-%s ms)" %
                (ms(saved), fs, pct(saved, run_ns), ms(q[0]), ms(q[1]))
                for fs, saved, run_ns, q in static_rows)
            sections.append((
                "What linking libstdc++ statically would save, and why the package does not",
                "Measured in whole re-runs, paired with the installer as shipped in the same "
                "rounds, linking libstdc++ and libgcc into the binary (-static-libstdc++ "
                "-static-libgcc) saves %s, for %.0f KiB more binary; the start-up to main "
                "alone shows %s ms of it. The package links them dynamically all the same: "
                "libstdc++6 and libgcc-s1 are shared libraries that Debian maintains and fixes "
                "on the board, and a security fix in either reaches the installer with the next "
                "upgrade of that library. A static copy would be frozen at build time, and every "
                "fix would need a rebuilt and reshipped installer; Debian's packages link shared "
                "libraries dynamically for that reason.%s" %
                (saved_text, (size_static - size_shared) / 1024,
                 ms(paired_diff(shared_runs, static_runs)),
                 " The re-run meets its target as shipped, on every file system measured."
                 if rerun_met else ""),
                ""))

    for s in skipped:
        by_kind["skipped"].append((s["what"], "", "", "not measured", s["why"]))
    targets = [t for k in kinds for t in by_kind[k]]

    lines = [args.note, ""] if args.note else []
    if args.smoke:
        lines += ["Smoke run: the smallest document and a few rounds only; the numbers say "
                  "nothing about speed.", ""]
    lines += ["## Targets", "", "Each figure is a median of paired ratios (see each table); "
              "its spread is the range of its first to third quartile, unless the row says "
              "otherwise.", "",
              table(["target", "measured", "spread", "verdict", "margin"], targets), ""]
    for title, text, tab in sections:
        lines += ["## " + title, "", text, ""] + ([tab, ""] if tab else [])
    body = "\n".join(lines)
    print(body)

    if args.out:
        page = ["# Benchmarks", "",
                "Written by `scripts/bench`, which builds the Release configuration, runs every "
                "benchmark side by side in one run and writes this page. Absolute times depend on "
                "the machine and its load; the ratios are what the targets judge.", "",
                "## Machine", "", table(["", ""], machine(info)), "", body]
        with open(args.out, "w") as f:
            f.write("\n".join(page))


if __name__ == "__main__":
    sys.exit(main())
