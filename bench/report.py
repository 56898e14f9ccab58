#!/usr/bin/env python3
"""Turns the Google Benchmark JSON of bench/run into bench/RESULTS.md and the README's table."""

import argparse
import datetime
import json
import pathlib
import re

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(results):
    """Median per benchmark: {name: {"ns": time, "bytes": B/s, "items": 1/s}} or {"error": text}."""
    runs = {}
    for path in sorted(pathlib.Path(results).glob("*.json")):
        data = json.loads(path.read_text())
        for b in data["benchmarks"]:
            name = re.sub(r"(/iterations:\d+)?/(real|manual)_time$", "", b.get("run_name", b["name"]))
            if b.get("error_occurred"):
                runs[name] = {"error": b.get("error_message", "skipped")}
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            runs[name] = {
                "ns": b["real_time"] * UNIT_NS[b["time_unit"]],
                "bytes": b.get("bytes_per_second"),
                "items": b.get("items_per_second"),
                "barrier_ns": b.get("core_ns_per_thread_barrier"),
                "switch_ns": b.get("ns_per_switch"),
                "switches": b.get("switches_per_call"),
            }
    return runs


def ms(r):
    return f"{r['ns'] / 1e6:.2f} ms"


def gbs(r):
    return f"{r['bytes'] / 1e9:.1f} GB/s"


def mvs(r):
    return f"{r['items'] / 1e6:.0f} M/s"


def have(runs, *names):
    return all(n in runs and "error" not in runs[n] for n in names)


def verdict(ok):
    return "met" if ok else "**not met**"


# Users' kernels launched with <<<>>> beside OpenMP: data-parallel ones are to be at least as fast,
# those whose blocks meet within 1.5x.
KERNELS = [
    ("shapes/launched_one_per_thread_65536x256", "shapes/omp_loop",
     "x = a x + 1, one element per thread", 1.0),
    ("shapes/launched_grid_stride/256/512", "shapes/omp_loop", "x = a x + 1, grid-stride 256x512",
     1.0),
    ("shapes/shuffle_reduction/ours", "shapes/shuffle_reduction/omp",
     "warp-shuffle reduction, grid-stride 256x512", 1.0),
    ("shapes/histogram/ours", "shapes/histogram/omp", "histogram in shared-memory atomics", 1.0),
    ("shapes/tree_reduction/ours", "shapes/tree_reduction/omp",
     "block tree reduction, 97657x256", 1.5),
    ("shapes/barriers_1000/ours", "shapes/barriers_1000/omp", "1000 barriers a thread", 1.5),
    ("shapes/transpose/ours", "shapes/transpose/omp", "tiled transpose 4096x4096", 1.5),
    ("shapes/matmul/ours", "shapes/matmul/omp", "tiled matrix multiply 512x512", 1.5),
]


def targets(runs):
    rows = []
    for op in ["sum", "minmax", "setall", "rand", "randn"]:
        u, h = f"{op}/user_kernel", f"{op}/hand_omp"
        if have(runs, u, h):
            ratio = runs[u]["ns"] / runs[h]["ns"]
            rows.append((f"grid runner, {op} as a user kernel / same loops in OpenMP",
                         f"{ms(runs[u])} / {ms(runs[h])} = {ratio:.2f}x", "<= 1.25x",
                         verdict(ratio <= 1.25)))
    for ours, omp, what, goal in KERNELS:
        if have(runs, ours, omp):
            ratio = runs[ours]["ns"] / runs[omp]["ns"]
            rows.append((f"user kernel, {what} / same algorithm in OpenMP",
                         f"{ms(runs[ours])} / {ms(runs[omp])} = {ratio:.2f}x", f"<= {goal:g}x",
                         verdict(ratio <= goal)))
    for name, goal in [("launch/1x1", 2.0), ("launch/256x512", 50.0)]:
        if have(runs, name):
            us = runs[name]["ns"] / 1e3
            rows.append((f"`ravuzav::launch` of an empty kernel, {name.split('/')[1]}",
                         f"{us:.2f} us", f"< {goal:g} us", verdict(us < goal)))
    switch = runs.get("barriers/raw_switch_ring256", {}).get("switch_ns")
    for workers in ["all_workers", "1_worker"]:
        name = f"barriers/4096x256x16/{workers}"
        if have(runs, name) and switch:
            ns = runs[name]["barrier_ns"]
            rows.append((f"barrier crossing, core time per emulated thread, {workers.replace('_', ' ')}",
                         f"{ns:.1f} ns = {ns / switch:.2f}x a raw switch ({switch:.1f} ns)",
                         "<= 8 ns", verdict(ns <= 8)))
    own = runs.get("barriers/own_switch_ring256", {}).get("switch_ns")
    floor = (f"the runtime's raw switch ({own:.1f} ns)" if own
             else f"a raw switch ({switch:.1f} ns)" if switch else "")
    x = {k: runs[f"barriers/4096x256x{k}/1_worker"]["barrier_ns"]
         for k in [0, 1, 16, 64] if have(runs, f"barriers/4096x256x{k}/1_worker")}
    if (own or switch) and 16 in x and 64 in x:
        ns = (x[64] * 64 - x[16] * 16) / 48
        rows.append(("one more barrier crossing per thread, 1 worker (64 less 16 barriers)",
                     f"{ns:.1f} ns = {ns / (own or switch):.2f}x {floor}", "<= 10 ns",
                     verdict(ns <= 10)))
    if 0 in x and 1 in x:
        ns = x[1] - x[0] * 16
        rows.append(("first barrier per thread, 1 worker (1 barrier less none)",
                     f"{ns:.1f} ns", "<= 40 ns", verdict(ns <= 40)))
    limits = {"read": "read limit (OpenMP, 16 accumulators a thread)",
              "write": "store limit (OpenMP stores)",
              "streaming": "streaming-store limit (OpenMP, stores past the caches)"}
    for op, peer, goal in [("sum", "read", 0.6), ("minmax", "read", 0.9), ("setall", "write", 0.5),
                           ("setall", "streaming", 0.9)]:
        lib = f"{op}/library"
        lim = f"{peer}/contiguous" if peer != "streaming" else "write/streaming"
        if have(runs, lib, lim):
            ratio = runs[lib]["bytes"] / runs[lim]["bytes"]
            rows.append((f"`dbuff_{op}` / {limits[peer]}, 25,000,000 floats",
                         f"{gbs(runs[lib])} / {gbs(runs[lim])} = {ratio:.2f}", f">= {goal:g}",
                         verdict(ratio >= goal)))
    for peer, goal in [("write", 0.5), ("streaming", 0.8)]:
        lim = "write/contiguous" if peer == "write" else "write/streaming"
        if have(runs, "rand/library", lim):
            # The fill stores one float per value.
            rate = runs["rand/library"]["items"] * 4
            ratio = rate / runs[lim]["bytes"]
            rows.append((f"`dbuff_rand_dpr32` / {limits[peer]}, 25,000,000 floats",
                         f"{rate / 1e9:.1f} GB/s / {gbs(runs[lim])} = {ratio:.2f}",
                         f">= {goal:g}", verdict(ratio >= goal)))
    for op, fill in [("rand", "dbuff_rand_dpr32"), ("randn", "dbuff_rand_dpr32n")]:
        lib, mt = f"{op}/library", f"{op}/mt19937_per_core"
        if have(runs, lib, mt):
            ratio = runs[lib]["items"] / runs[mt]["items"]
            rows.append((f"`{fill}` / std::mt19937 per core, values per second",
                         f"{mvs(runs[lib])} / {mvs(runs[mt])} = {ratio:.2f}", "> 1",
                         verdict(ratio > 1)))
    return rows


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def cell(runs, name, fmt):
    if name not in runs:
        return "n/a"
    if "error" in runs[name]:
        return "skipped: " + runs[name]["error"]
    return fmt(runs[name])


def summaries(passes, args):
    """One summary table per worker count, each under the conditions it was measured in."""
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out = []
    for workers, results, load_before, load_after in passes:
        out += [f"On {workers} workers: measured on {args.cores} cores, {args.repetitions} "
                f"repetitions (medians), load average {load_before} before and {load_after} "
                f"after, {date}.", "", table(["target", "measured", "goal", ""],
                                             targets(load(results))), ""]
    return "\n".join(out)


def report(runs, summary, limits, workers, pages=""):
    parts = [summary]
    if limits:
        parts += ["## What limits the figures", "", limits.strip(), ""]
    parts += [f"The tables below are from the pass on {workers} workers."]

    buf = []
    for op, limit in [("sum", "read"), ("minmax", "read"), ("setall", "write")]:
        for variant in ["library", "hand_omp", "user_kernel"]:
            n = f"{op}/{variant}"
            ratio = (f"{runs[n]['bytes'] / runs[f'{limit}/contiguous']['bytes']:.2f}"
                     if have(runs, n, f"{limit}/contiguous") else "n/a")
            buf.append((n, cell(runs, n, ms), cell(runs, n, gbs), ratio))
        n = f"{limit}/contiguous"
        buf.append((n, cell(runs, n, ms), cell(runs, n, gbs), "1.00"))
    n = "write/streaming"
    ratio = (f"{runs[n]['bytes'] / runs['write/contiguous']['bytes']:.2f}"
             if have(runs, n, "write/contiguous") else "n/a")
    buf.append((n, cell(runs, n, ms), cell(runs, n, gbs), ratio))
    fills = []
    for op in ["rand", "randn"]:
        for variant in ["library", "hand_omp", "user_kernel", "mt19937_per_core", "curand_xorwow",
                        "curand_philox"]:
            n = f"{op}/{variant}"
            ratio = (f"{runs[f'{op}/library']['items'] / runs[n]['items']:.2f}"
                     if have(runs, n, f"{op}/library") else "n/a")
            fills.append((n, cell(runs, n, ms), cell(runs, n, mvs), ratio))
    tables = [(n, cell(runs, n, lambda r: f"{r['ns'] / 1e3:.1f} us"),
               f"{runs['seed_table/serial']['ns'] / runs[n]['ns']:.2f}"
               if have(runs, n, "seed_table/serial") else "n/a")
              for n in ["seed_table/pieces", "seed_table/serial"]]
    launches = [(n, cell(runs, n, lambda r: f"{r['ns'] / 1e3:.2f} us"))
                for n in ["launch/1x1", "launch/1x512", "launch/256x512",
                          "launch/omp_parallel_region"]]
    barrier_rows = [(n, cell(runs, n, ms), cell(runs, n, lambda r: f"{r['barrier_ns']:.2f} ns"))
                    for n in [f"barriers/4096x256x{k}/1_worker" for k in [64, 16, 1, 0]] +
                    [f"barriers/4096x256x{k}/all_workers" for k in [16, 0]]]
    for n in ["barriers/raw_switch_ring256", "barriers/own_switch_ring256"]:
        barrier_rows.append((n, cell(runs, n, ms),
                             cell(runs, n, lambda r: f"{r['switch_ns']:.2f} ns per switch")))
    values = []
    for op in ["cumat4_inverse", "cumat3_inverse", "cuvect3_normalize", "cuvect3_cross",
               "cucomp128_div", "cucomp128_exp", "cucomp128_log", "cucomp64_div", "cucomp64_exp",
               "cucomp64_log"]:
        peer = next((n for n in (f"{op}/eigen", f"{op}/std_complex") if n in runs), None)
        mine = f"{op}/ravuzav"
        per = lambda r: f"{1e9 / r['items']:.2f} ns"
        ratio = (f"{runs[mine]['items'] / runs[peer]['items']:.2f}"
                 if peer and have(runs, mine, peer) else "n/a")
        values.append((op, cell(runs, mine, per), peer.split("/")[1] if peer else "n/a",
                       cell(runs, peer, per) if peer else "n/a", ratio))
    bursts = []
    for op in ["dbuff_sum", "dbuff_rand_dpr32"]:
        b2b, idle = f"burst/{op}_back_to_back", f"burst/{op}_after_idle"
        us = lambda r: f"{r['ns'] / 1e3:.1f} us"
        per = lambda r: f"{r['switches']:.2f}" if r.get("switches") is not None else "n/a"
        ratio = (f"{runs[b2b]['ns'] / runs[idle]['ns']:.2f}" if have(runs, b2b, idle) else "n/a")
        bursts.append((op, cell(runs, b2b, us), cell(runs, b2b, per), cell(runs, idle, us),
                       cell(runs, idle, per), ratio))
    scaling = []
    for k in range(10, 27, 2):
        row = [f"2^{k}"]
        for op in ["dbuff_sum", "dbuff_rand_dpr32n"]:
            n = f"scaling/{op}/{1 << k}"
            row.append(cell(runs, n, lambda r: f"{1e9 / r['items']:.3f} ns"))
        scaling.append(row)

    parts += [
        "", "## Buffer operations, 25,000,000 floats", "",
        "`library` is the routine as called (row-wise on the CPU runtime); `hand_omp` the same "
        "two-stage work as an OpenMP loop over the emulated threads; `user_kernel` the same "
        "loops as a plain kernel on the grid runner; `contiguous` every worker streaming its own "
        "share as an OpenMP loop (the reads into 16 independent accumulators a thread), the "
        "limit the goals are stated against. The last column is the rate over that limit.", "",
        table(["benchmark", "time", "rate", "of contiguous"], buf),
        "", "## Random fills, 25,000,000 floats", "",
        "The last column is how many times faster the library's fill is.", "",
        table(["benchmark", "time", "values", "library speed-up"], fills),
        "", "## The fills' seed table, 256 x 512 entries", "",
        "Built as the fills build it (pieces composed on the workers, then written from their "
        "first entries) and as the serial loop of dependent steps; the last column is how many "
        "times faster than the serial loop.", "",
        table(["benchmark", "time", "speed-up"], tables),
        "", "## Launch overhead, empty kernel, waited for", "",
        table(["benchmark", "time"], launches),
        "", "## Barriers, 4096 blocks x 256 threads, 16 or no __syncthreads()", "",
        "Core time per emulated thread and barrier is wall time x workers / (threads x "
        "barriers); without barriers it is the same figure for 16 would-be barriers. The raw "
        "switches are Boost.Context's jump_fcontext and the runtime's own switch (the one its "
        "fibers use on x86-64 and AArch64) in a ring of 256 fibers on one core, the floor of one "
        "switch per thread per barrier.", "",
        table(["benchmark", "time", "per thread and barrier"], barrier_rows),
        "", "## Value routines, per call (one core)", "",
        "The last column is how many times faster the library's routine is.", "",
        table(["routine", "ravuzav", "peer", "peer time", "ravuzav speed-up"], values),
        "", "## Pages, process to process, 2^24 floats a buffer", "",
        "`bench/page_variance`: each kind of pages in separate processes (2 MiB and 4 KiB pages "
        "by advice on 2 MiB-aligned buffers, and blocks from `cudaMalloc` as the runtime gives "
        "them); per process the median of its repetitions, then the least, middle and largest of "
        "the processes, and the spread, largest / least - 1. The grid-stride kernels are users' "
        "kernels whose threads stride 256 or 512 KiB; the `dbuff_` rows the library's row-wise "
        "routines.", "",
        pages.strip() if pages else "not measured", "",
        "", "## Bursts of library calls, 1,000,000 floats", "",
        "Each call back to back with the one before, or after 20 ms of idleness, when every "
        "worker sleeps; only the call is timed. Switches are the process's voluntary context "
        "switches per call: a worker falling asleep, or the caller waiting for one.", "",
        table(["call", "back to back", "switches", "after idle", "switches",
               "back to back / after idle"], bursts),
        "", "## Scaling, time per element", "",
        table(["elements", "dbuff_sum", "dbuff_rand_dpr32n"], scaling), "",
    ]
    return "\n".join(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pass", dest="passes", nargs=4, action="append", required=True,
                    metavar=("WORKERS", "RESULTS", "LOAD_BEFORE", "LOAD_AFTER"),
                    help="one run of the benchmarks; the first gives the full tables")
    ap.add_argument("--out", required=True)
    ap.add_argument("--readme", required=True)
    ap.add_argument("--limits", help="hand-written notes on what limits the figures")
    ap.add_argument("--cores", required=True)
    ap.add_argument("--repetitions", required=True)
    ap.add_argument("--pages", help="the table bench/page_variance wrote")
    args = ap.parse_args()
    summary = summaries(args.passes, args)
    limits = pathlib.Path(args.limits).read_text() if args.limits else ""
    pages = pathlib.Path(args.pages).read_text() if args.pages else ""
    full = report(load(args.passes[0][1]), summary, limits, args.passes[0][0], pages)
    out = pathlib.Path(args.out)
    # The GPU section is written by hand from a card's run; bench/run measures only the CPU.
    gpu_heading = "\n## GPU programs (bench-cuda)\n"
    old = out.read_text() if out.exists() else ""
    gpu = old[old.index(gpu_heading):] if gpu_heading in old else ""
    out.write_text("# Benchmark results\n\nWritten by `bench/run`.\n\n" + full + gpu)
    readme = pathlib.Path(args.readme)
    text = readme.read_text()
    begin, end = "<!-- bench/run: begin -->", "<!-- bench/run: end -->"
    if begin in text and end in text:
        head, rest = text.split(begin, 1)
        text = head + begin + "\n" + summary + end + rest.split(end, 1)[1]
        readme.write_text(text)


if __name__ == "__main__":
    main()
