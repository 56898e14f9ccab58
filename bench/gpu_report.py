#!/usr/bin/env python3
"""Turns the JSON of the GPU benchmark programs into a table of ratios against their peers."""

import argparse
import json
import pathlib
import re
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# Each library routine beside the peers it is measured against, in the programs' order.
PAIRS = [
    ("sum", ["cub"]),
    ("minmax", ["cub"]),
    ("setall", ["cudaMemset", "thrust_fill"]),
    ("rand", ["curand_host", "curand_device"]),
    ("randn", ["curand_host", "curand_device"]),
    ("complex_arith", ["cuda_std"]),
    ("complex_exp", ["cuda_std"]),
    ("complex_log", ["cuda_std"]),
    ("mat3_product", ["plain_loop"]),
    ("mat4_product", ["plain_loop"]),
]


def load(results):
    """Median per benchmark name, or the error it stopped with."""
    runs, errors = {}, {}
    for path in sorted(pathlib.Path(results).glob("*.json")):
        for b in json.loads(path.read_text())["benchmarks"]:
            name = re.sub(r"/real_time$", "", b.get("run_name", b["name"]))
            if b.get("error_occurred"):
                errors[name] = b.get("error_message", "skipped")
            elif b.get("run_type") != "aggregate" or b.get("aggregate_name") == "median":
                runs[name] = {"ns": b["real_time"] * UNIT_NS[b["time_unit"]],
                              "device_us": b.get("device_us"), "of_peak": b.get("of_peak")}
    return runs, errors


def device_time(run):
    return f"{run['device_us']:.1f} us" if run.get("device_us") is not None else ""


def table(runs, device):
    lines = [f"# GPU benchmark results\n\nMeasured on {device}; medians of 5 repetitions.\n",
             "Times are wall time per call and, from CUDA events around each call, device time "
             "per call. A ratio (of wall times) above 1 means the library takes longer than its "
             "peer. `of peak` is the rate in device time over the card's peak memory bandwidth "
             "(memory clock x 2 x bus width), given for buffers of at least 4x the L2 cache.\n",
             "| routine | library | library device | peer | peer time | peer device "
             "| library / peer | library of peak | peer of peak |",
             "|---|---|---|---|---|---|---|---|---|"]
    for op, peers in PAIRS:
        lib = runs.get(f"{op}/library")
        for peer in peers:
            p = runs.get(f"{op}/{peer}")
            if lib is None or p is None:
                continue
            peaks = [f"{r['of_peak']:.2f}" if r.get("of_peak") is not None else "" for r in (lib, p)]
            lines.append(f"| {op} | {lib['ns'] / 1e3:.1f} us | {device_time(lib)} | {peer} "
                         f"| {p['ns'] / 1e3:.1f} us | {device_time(p)} "
                         f"| {lib['ns'] / p['ns']:.2f} | {peaks[0]} | {peaks[1]} |")
    setups = sorted(name for name in runs if name.startswith("setup/"))
    if setups:
        lines += ["", "Set-up a peer needs once before it generates (not in the times above):", "",
                  "| set-up | time | device |", "|---|---|---|"]
        lines += [f"| {name[len('setup/'):]} | {runs[name]['ns'] / 1e3:.1f} us "
                  f"| {device_time(runs[name])} |" for name in setups]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--results", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--device", default="an unnamed device")
    args = parser.parse_args()
    runs, errors = load(args.results)
    for name, message in sorted(errors.items()):
        print(f"gpu_report: {name} did not run: {message}", file=sys.stderr)
    if errors or not runs:
        return 1
    pathlib.Path(args.out).write_text(table(runs, args.device))
    print(f"gpu_report: wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
