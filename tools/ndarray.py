#!/usr/bin/env python3
"""Read ndarray files: records of an int32 dimension count, the int32 dimensions and the float32
elements, little-endian, back to back.

As a program it prints a summary of every record and, with --plot OUT.png, draws a histogram per
record (a record whose values look standard normal gets the standard normal density on top).
"""

import argparse
import math
import sys

import numpy as np


class NdarrayError(ValueError):
    """A file that does not hold well-formed ndarray records."""


def _shape_size(dims):
    # Any dimension of zero or less empties the array, as the writer counts it.
    size = 1
    for d in dims:
        if d <= 0:
            return 0
        size *= int(d)
    return size


def read_records(path):
    """Returns the records of the file at path as a list of numpy arrays.

    A record with no dimensions carries no elements in the file; it reads as an empty array.
    Raises NdarrayError on a truncated record or a negative dimension count.
    """
    with open(path, "rb") as f:
        data = f.read()
    records = []
    pos = 0
    index = 0
    while pos < len(data):
        if len(data) - pos < 4:
            raise NdarrayError(f"record {index}: truncated dimension count at byte {pos}")
        ndim = int(np.frombuffer(data, "<i4", 1, pos)[0])
        pos += 4
        if ndim < 0:
            raise NdarrayError(f"record {index}: negative dimension count {ndim}")
        if ndim == 0:
            records.append(np.zeros(0, dtype=np.float32))
            index += 1
            continue
        if len(data) - pos < 4 * ndim:
            raise NdarrayError(f"record {index}: truncated shape ({ndim} dimensions declared)")
        dims = [int(d) for d in np.frombuffer(data, "<i4", ndim, pos)]
        pos += 4 * ndim
        size = _shape_size(dims)
        if len(data) - pos < 4 * size:
            raise NdarrayError(
                f"record {index}: truncated elements ({size} declared, "
                f"{(len(data) - pos) // 4} present)")
        values = np.frombuffer(data, "<f4", size, pos).astype(np.float32)
        pos += 4 * size
        shape = [max(d, 0) for d in dims]
        records.append(values.reshape(shape))
        index += 1
    return records


def summary(a):
    """The figures the command prints for one record, as a dict."""
    flat = a.reshape(-1).astype(np.float64)
    finite = flat[np.isfinite(flat)]
    out = {
        "shape": tuple(a.shape),
        "count": int(flat.size),
        "nan": int(np.isnan(flat).sum()),
        "inf": int(np.isinf(flat).sum()),
    }
    if finite.size:
        out.update(min=float(finite.min()), max=float(finite.max()),
                   mean=float(finite.mean()), std=float(finite.std()))
    else:
        out.update(min=math.nan, max=math.nan, mean=math.nan, std=math.nan)
    return out


def _looks_normal(s):
    return s["count"] > 0 and abs(s["mean"]) < 0.1 and abs(s["std"] - 1.0) < 0.1 and s["min"] < 0


def plot(records, out_path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(records), 1, figsize=(7, 3.2 * len(records)), squeeze=False)
    for i, (a, ax) in enumerate(zip(records, axes[:, 0])):
        flat = a.reshape(-1)
        flat = flat[np.isfinite(flat)]
        s = summary(a)
        ax.set_title(f"record {i}: shape {s['shape']}")
        if flat.size == 0:
            ax.text(0.5, 0.5, "no finite values", ha="center", va="center")
            continue
        ax.hist(flat, bins=100, density=True, color="tab:blue", alpha=0.7, label="values")
        if _looks_normal(s):
            x = np.linspace(float(flat.min()), float(flat.max()), 400)
            ax.plot(x, np.exp(-0.5 * x * x) / math.sqrt(2 * math.pi), color="tab:red",
                    label="standard normal density")
        ax.legend(loc="upper right")
    fig.tight_layout()
    fig.savefig(out_path)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", help="ndarray file to read")
    parser.add_argument("--plot", metavar="OUT.png", help="write a histogram per record")
    args = parser.parse_args(argv)
    try:
        records = read_records(args.file)
    except (OSError, NdarrayError) as e:
        print(f"ndarray: {e}", file=sys.stderr)
        return 1
    for i, a in enumerate(records):
        s = summary(a)
        print(f"record {i}: shape {s['shape']}, {s['count']} values, min {s['min']:.6g}, "
              f"max {s['max']:.6g}, mean {s['mean']:.6g}, std {s['std']:.6g}, "
              f"nan {s['nan']}, inf {s['inf']}")
    if args.plot:
        plot(records, args.plot)
        print(f"histograms written to {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
