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
