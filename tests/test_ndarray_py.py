"""The NumPy reader and its command line, against files the C++ writer produced."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import ndarray  # noqa: E402

WRITER = os.environ["RAVUZAV_NDARRAY_WRITER"]
TOOL = os.path.join(os.path.dirname(__file__), "..", "tools", "ndarray.py")


def expected(count):
    return np.arange(count, dtype=np.float32) * np.float32(0.25) - np.float32(1)


class ReadsWhatTheLibraryWrites(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "records.bin")
        subprocess.run([WRITER, self.path], check=True)

    def tearDown(self):
        self.dir.cleanup()

    def test_every_record_with_its_shape_and_values(self):
        records = ndarray.read_records(self.path)
        self.assertEqual([r.shape for r in records], [(3, 4), (5,), (0,), (2, 0)])
        np.testing.assert_array_equal(records[0], expected(12).reshape(3, 4))
        np.testing.assert_array_equal(records[1], expected(5))
        self.assertEqual(records[0].dtype, np.float32)

    def test_command_line_summarises_each_record_and_plots(self):
        out_png = os.path.join(self.dir.name, "out.png")
        run = subprocess.run([sys.executable, TOOL, self.path, "--plot", out_png],
                             capture_output=True, text=True, check=True)
        lines = run.stdout.splitlines()
        self.assertTrue(lines[0].startswith("record 0: shape (3, 4), 12 values, min -1, max 1.75"))
        self.assertIn("nan 0, inf 0", lines[0])
        self.assertTrue(lines[1].startswith("record 1: shape (5,), 5 values"))
        with open(out_png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "records.bin")
        subprocess.run([WRITER, self.path], check=True)

    def tearDown(self):
        self.dir.cleanup()

    def tool(self, *args):
        return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)

    def file_of(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_help_describes_every_option_the_format_and_the_exit_status(self):
        run = self.tool("--help")
        self.assertEqual(run.returncode, 0)
        for text in ["--plot", "--npy", "file format", "little-endian", "exit status"]:
            self.assertIn(text, run.stdout)

    def test_bad_input_gives_one_line_and_a_failing_status(self):
        empty = self.file_of("empty.bin", b"")
        truncated = self.file_of("truncated.bin", struct.pack("<3i2f", 2, 2, 2, 1.0, 2.0))
        huge = self.file_of("huge.bin", struct.pack("<3i", 2, 2**31 - 1, 2**31 - 1))
        missing_dir = os.path.join(self.dir.name, "no_such_dir", "out.png")
        cases = [
            ([empty, "--plot", os.path.join(self.dir.name, "e.png")], "no records"),
            ([self.path, "--plot", missing_dir], "not a writable directory"),
            ([self.path, "--plot", self.dir.name], "is a directory"),
            ([self.path, "--plot", os.path.join(self.dir.name, "out.xyz")], "picture format"),
            ([self.path, "--npy", self.path], "cannot create"),
            ([os.path.join(self.dir.name, "missing.bin")], "No such file"),
            ([self.dir.name], "Is a directory"),
            ([truncated], "truncated elements"),
            ([huge, "--plot", os.path.join(self.dir.name, "h.png")], "truncated elements"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = self.tool(*args)
                self.assertEqual(run.returncode, 1)
                self.assertNotIn("Traceback", run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith("ndarray: "), lines[0])
                self.assertIn(message, lines[0])

    def test_an_empty_file_has_no_records(self):
        run = self.tool(self.file_of("empty.bin", b""))
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertTrue(run.stdout.endswith("empty.bin: no records\n"), run.stdout)

    def test_npy_files_hold_each_record_with_its_shape_and_dtype(self):
        out = os.path.join(self.dir.name, "arrays")
        run = self.tool(self.path, "--npy", out)
        self.assertEqual(run.returncode, 0, run.stderr)
        records = ndarray.read_records(self.path)
        self.assertEqual(sorted(os.listdir(out)),
                         [f"record_{i}.npy" for i in range(len(records))])
        for i, want in enumerate(records):
            got = np.load(os.path.join(out, f"record_{i}.npy"))
            self.assertEqual((got.shape, got.dtype), (want.shape, np.dtype(np.float32)))
            np.testing.assert_array_equal(got, want)

    def test_memory_stays_within_twice_the_largest_record(self):
        # Peak memory of a run on two records of 64 MB, over that of a run on the small file
        # with the same options (interpreter, NumPy and matplotlib).
        big = os.path.join(self.dir.name, "big.bin")
        subprocess.run([WRITER, big, str(1 << 24)], check=True)
        record_bytes = 4 << 24

        def peak_kib(path):
            code = ("import resource, sys; sys.path.insert(0, sys.argv[1]); import ndarray; "
                    "status = ndarray.main(sys.argv[2:]); "
                    "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, file=sys.stderr); "
                    "sys.exit(status)")
            run = subprocess.run(
                [sys.executable, "-c", code, os.path.dirname(TOOL), path,
                 "--plot", os.path.join(self.dir.name, "m.png"),
                 "--npy", os.path.join(self.dir.name, "m")],
                capture_output=True, text=True, check=True)
            return int(run.stderr.split()[-1])

        growth = (peak_kib(big) - peak_kib(self.path)) * 1024
        self.assertLessEqual(growth, 2 * record_bytes, f"{growth / 2**20:.0f} MiB")


class Picture(unittest.TestCase):
    def test_axes_are_labelled_and_carry_the_statistics(self):
        records = [np.array([1.0, 2.0, 4.0], dtype=np.float32),
                   np.array([np.nan, np.inf], dtype=np.float32)]
        panels = []
        for a in records:
            s = ndarray.summary(a)
            panels.append((s, ndarray.histogram(a, s) if s["count"] > s["nan"] + s["inf"]
                           else None))
        fig = ndarray.figure(panels)
        texts = [[t.get_text() for t in ax.texts] for ax in fig.axes]
        for ax in fig.axes:
            self.assertEqual((ax.get_xlabel(), ax.get_ylabel()), ("value", "probability density"))
        self.assertTrue(any("min 1\nmax 4\nmean 2.33333" in t for t in texts[0]), texts[0])
        self.assertTrue(any("NaN 1, inf 1" in t for t in texts[1]), texts[1])
        self.assertIn("no finite values", texts[1])

    def test_histogram_densities_integrate_to_one(self):
        a = np.arange(1000, dtype=np.float32).reshape(10, 100)
        edges, density = ndarray.histogram(a, ndarray.summary(a))
        self.assertAlmostEqual(float(np.sum(density * np.diff(edges))), 1.0, places=12)
        self.assertEqual((edges[0], edges[-1]), (0.0, 999.0))


class MalformedFiles(unittest.TestCase):
    def read_bytes(self, data):
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(data)
        try:
            return ndarray.read_records(f.name)
        finally:
            os.unlink(f.name)

    def test_each_fault_names_itself(self):
        cases = [
            (b"\x02\x00", "truncated dimension count"),
            (struct.pack("<3i", 3, 4, 5), "truncated shape"),
            (struct.pack("<3i2f", 2, 2, 2, 1.0, 2.0), "truncated elements"),
            (struct.pack("<i", -1), "negative dimension count"),
        ]
        for data, message in cases:
            with self.subTest(message=message):
                with self.assertRaisesRegex(ndarray.NdarrayError, message):
                    self.read_bytes(data)

    def test_summary_counts_nan_and_infinity(self):
        data = struct.pack("<2i4f", 1, 4, 1.0, float("nan"), float("inf"), -3.0)
        s = ndarray.summary(self.read_bytes(data)[0])
        self.assertEqual((s["nan"], s["inf"], s["min"], s["max"]), (1, 1, -3.0, 1.0))


if __name__ == "__main__":
    unittest.main()
