#!/usr/bin/env python3
"""Read ndarray files: records of an int32 dimension count, the int32 dimensions and the float32
elements, little-endian, back to back.

As a program it prints a summary of every record, and can draw a histogram per record and write
every record as a NumPy .npy file. It holds one record in memory at a time.
"""

import argparse
import math
import os
import sys

try:
    import numpy as np
except ImportError:  # reported by main() as one line
    np = None

# Elements per step of the statistics and histograms: float64 copies of this size stay small.
CHUNK = 1 << 20
BINS = 100

EPILOG = """\
file format:
  Each record is a little-endian int32 dimension count d, then d int32 dimensions, then the
  float32 elements (their product, where a dimension of 0 or less means no elements). A record
  with d = 0 carries no elements and reads as an empty array. Records follow each other with
  nothing between them; ravuzav::fwrite_ndarray writes them.

output:
  One line per record: its shape, the number of values, the minimum, maximum, mean and standard
  deviation of the finite values, and the counts of NaN and infinite values.

exit status:
  0 on success; 1 for a file that cannot be read or is not well-formed, an output that cannot
  be written, or --plot on a file without records; 2 for bad arguments.

examples:
  ndarray.py test_scripts/test_dbuff_rand_dpr32.bin
  ndarray.py data.bin --plot hist.png --npy arrays/
"""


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


def iter_records(path):
    """Yields the records of the file at path one by one, as numpy float32 arrays.

    Each record is read only when it is asked for, so a file of many large records costs the
    memory of one. A record with no dimensions carries no elements in the file; it reads as an
    empty array. Raises NdarrayError on a truncated record or a negative dimension count, before
    allocating anything for it.
    """
    with open(path, "rb") as f:
        end = os.fstat(f.fileno()).st_size
        index = 0
        while True:
            pos = f.tell()
            head = f.read(4)
            if not head:
                return
            if len(head) < 4:
                raise NdarrayError(f"record {index}: truncated dimension count at byte {pos}")
            ndim = int(np.frombuffer(head, "<i4")[0])
            if ndim < 0:
                raise NdarrayError(f"record {index}: negative dimension count {ndim}")
            if ndim == 0:
                yield np.zeros(0, dtype=np.float32)
                index += 1
                continue
            if end - f.tell() < 4 * ndim:
                raise NdarrayError(f"record {index}: truncated shape ({ndim} dimensions declared)")
            dims = [int(d) for d in np.frombuffer(f.read(4 * ndim), "<i4")]
            size = _shape_size(dims)
            present = (end - f.tell()) // 4
            if present < size:
                raise NdarrayError(
                    f"record {index}: truncated elements ({size} declared, {present} present)")
            # No name keeps the record, so it is freed before the next one is read.
            yield (np.fromfile(f, dtype="<f4", count=size).astype(np.float32, copy=False)
                   .reshape([max(d, 0) for d in dims]))
            index += 1


def read_records(path):
    """Returns the records of the file at path as a list of numpy arrays (see iter_records)."""
    return list(iter_records(path))


def _chunks(a):
    flat = a.reshape(-1)
    for start in range(0, flat.size, CHUNK):
        yield flat[start:start + CHUNK].astype(np.float64)


def summary(a):
    """The figures the command prints for one record, as a dict.

    Computed in float64 over pieces of the record, so a large record needs no float64 copy.
    """
    count = int(a.size)
    nan = inf = finite = 0
    lo, hi, total = math.inf, -math.inf, 0.0
    for c in _chunks(a):
        nan += int(np.isnan(c).sum())
        inf += int(np.isinf(c).sum())
        c = c[np.isfinite(c)]
        if c.size:
            finite += c.size
            lo, hi, total = min(lo, float(c.min())), max(hi, float(c.max())), total + float(c.sum())
    out = {"shape": tuple(a.shape), "count": count, "nan": nan, "inf": inf}
    if not finite:
        out.update(min=math.nan, max=math.nan, mean=math.nan, std=math.nan)
        return out
    mean = total / finite
    # A second pass about the mean keeps the variance accurate for values far from zero.
    squares = 0.0
    for c in _chunks(a):
        c = c[np.isfinite(c)] - mean
        squares += float(np.dot(c, c))
    out.update(min=lo, max=hi, mean=mean, std=math.sqrt(squares / finite))
    return out


def histogram(a, s):
    """Bin edges and probability densities of the finite values of a, whose summary is s."""
    lo, hi = s["min"], s["max"]
    if lo == hi:
        lo, hi = lo - 0.5, hi + 0.5
    counts = np.zeros(BINS, dtype=np.int64)
    edges = np.linspace(lo, hi, BINS + 1)
    for c in _chunks(a):
        counts += np.histogram(c[np.isfinite(c)], bins=edges)[0]
    finite = s["count"] - s["nan"] - s["inf"]
    return edges, counts / (finite * (edges[1] - edges[0]))


def _looks_normal(s):
    return s["count"] > 0 and abs(s["mean"]) < 0.1 and abs(s["std"] - 1.0) < 0.1 and s["min"] < 0


def _statistics_text(s):
    return (f"values {s['count']}\nmin {s['min']:.6g}\nmax {s['max']:.6g}\n"
            f"mean {s['mean']:.6g}\nstd {s['std']:.6g}\nNaN {s['nan']}, inf {s['inf']}")


def figure(panels):
    """A matplotlib figure of one histogram per record; panels holds (summary, histogram or
    None) pairs, None for a record without finite values."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(panels), 1, figsize=(7, 3.2 * len(panels)), squeeze=False)
    for i, ((s, hist), ax) in enumerate(zip(panels, axes[:, 0])):
        ax.set_title(f"record {i}: shape {s['shape']}")
        ax.set_xlabel("value")
        ax.set_ylabel("probability density")
        ax.text(0.02, 0.96, _statistics_text(s), transform=ax.transAxes, va="top", ha="left",
                family="monospace", fontsize=8,
                bbox={"boxstyle": "round", "facecolor": "white", "alpha": 0.8})
        if hist is None:
            ax.text(0.5, 0.5, "no finite values", ha="center", va="center",
                    transform=ax.transAxes)
            continue
        edges, density = hist
        ax.stairs(density, edges, fill=True, color="tab:blue", alpha=0.7, label="values")
        ax.set_ylim(0, float(density.max()) * 1.5)  # room above the bars for the text boxes
        if _looks_normal(s):
            x = np.linspace(edges[0], edges[-1], 400)
            ax.plot(x, np.exp(-0.5 * x * x) / math.sqrt(2 * math.pi), color="tab:red",
                    label="standard normal density")
        ax.legend(loc="upper right")
    fig.tight_layout()
    return fig


class _Failure(Exception):
    """A fault reported as one line."""


def _check_plot_target(out_path):
    # Before the file is read, so a bad name costs nothing.
    try:
        import matplotlib
    except ImportError:
        raise _Failure("--plot needs matplotlib (python3 -m pip install matplotlib)")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    folder = os.path.dirname(out_path) or "."
    if not os.path.isdir(folder) or not os.access(folder, os.W_OK | os.X_OK):
        raise _Failure(f"cannot write {out_path}: {folder} is not a writable directory")
    if os.path.isdir(out_path):
        raise _Failure(f"cannot write {out_path}: it is a directory")
    ext = os.path.splitext(out_path)[1].lstrip(".").lower()
    fig = plt.figure()
    formats = fig.canvas.get_supported_filetypes()
    plt.close(fig)
    if ext not in formats:
        raise _Failure(f"cannot write {out_path}: unknown picture format '{ext}' "
                       f"(one of {', '.join(sorted(formats))})")


def _run(args):
    if args.plot:
        _check_plot_target(args.plot)
    if args.npy:
        try:
            os.makedirs(args.npy, exist_ok=True)
        except OSError as e:
            raise _Failure(f"cannot create {args.npy}: {e.strerror or e}")
    panels = []
    count = 0
    # No enumerate: its reused result tuple would keep the previous record alive.
    for a in iter_records(args.file):
        i = count
        s = summary(a)
        print(f"record {i}: shape {s['shape']}, {s['count']} values, min {s['min']:.6g}, "
              f"max {s['max']:.6g}, mean {s['mean']:.6g}, std {s['std']:.6g}, "
              f"nan {s['nan']}, inf {s['inf']}")
        if args.plot:
            finite = s["count"] - s["nan"] - s["inf"]
            panels.append((s, histogram(a, s) if finite else None))
        if args.npy:
            np.save(os.path.join(args.npy, f"record_{i}.npy"), a)
        count += 1
        del a  # before the next record is read
    if count == 0 and args.plot:
        raise _Failure(f"{args.file} holds no records: nothing to plot")
    if count == 0:
        print(f"{args.file}: no records")
    if args.npy:
        print(f"{count} records written to {args.npy} as record_<n>.npy")
    if args.plot:
        import matplotlib.pyplot as plt

        fig = figure(panels)
        try:
            fig.savefig(args.plot)
        finally:
            plt.close(fig)
        print(f"histograms written to {args.plot}")


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="ndarray.py", description=__doc__.strip(), epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file", help="ndarray file to read")
    parser.add_argument("--plot", metavar="OUT.png",
                        help="draw a histogram per record, with axis labels and the record's "
                             "statistics, into this picture (format from the extension)")
    parser.add_argument("--npy", metavar="DIR",
                        help="write record n as DIR/record_n.npy (float32, the record's shape), "
                             "creating DIR if needed")
    args = parser.parse_args(argv)
    if np is None:
        print("ndarray: needs NumPy (python3 -m pip install numpy)", file=sys.stderr)
        return 1
    try:
        _run(args)
    except _Failure as e:
        print(f"ndarray: {e}", file=sys.stderr)
        return 1
    except NdarrayError as e:
        print(f"ndarray: {args.file}: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        name = f"{e.filename}: " if e.filename else ""
        print(f"ndarray: {name}{e.strerror or e}", file=sys.stderr)
        return 1
    except MemoryError:
        print(f"ndarray: {args.file}: a record is too large for this machine's memory",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
