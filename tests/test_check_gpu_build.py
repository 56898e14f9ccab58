"""tools/device_fit/fit.py against machine-code listings in cuobjdump's format, given by a
stand-in cuobjdump, so that the fit rules and the README block are checked without a toolkit."""

import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

FIT = pathlib.Path(__file__).resolve().parent.parent / "tools" / "device_fit" / "fit.py"

# A kernel with internal linkage, as nvcc names it, and one with external linkage.
EVALUATE = ("__nv_static_43__1126a877_15_test_cuvect3_cu_ad12514d_19302__ZN7ravuzav54_GLOBAL__N__"
            "1126a877_15_test_cuvect3_cu_ad12514d_1930211evaluate_kfIdEEvPKNS0_11device_caseIT_EE"
            "PNS0_13device_resultIS3_EEi")
SUM = "_ZN7ravuzav12dbuff_sum_kfIfEEvPKT_iPS1_"
# The same kernels where test_cuvect3 is compiled into another program: in its own namespace,
# and the program's lead at file scope.
MEMBER = ("__nv_static_43__1126a877_15_test_cuvect3_cu_ad12514d_19302__ZN12test_cuvect354_GLOBAL__N"
          "__1126a877_15_test_cuvect3_cu_ad12514d_1930211evaluate_kfIdEEvPKdi")
LEAD = "_Z11evaluate_kfIdEvPKdi"

FAKE_CUOBJDUMP = """#!{python}
import sys
option, binary = sys.argv[1], sys.argv[2]
part = {{"--dump-resource-usage": "usage", "--dump-elf-symbols": "symbols",
         "--dump-elf": "elf"}}[option]
sys.stdout.write(open(binary + "." + part).read())
"""


def listing(kernels):
    """cuobjdump's three listings of one program: kernels is [(arch, name, regs, bound)]."""
    usage, symbols, elf = [], [], []
    for arch in sorted({k[0] for k in kernels}):
        header = f"Fatbin elf code:\n================\narch = sm_{arch}\ncode version = [1,8]\n"
        usage.append(header + "\nResource usage:\n Common:\n  GLOBAL:0\n")
        symbols.append(header + "\nsymbols:\n")
        elf.append(header)
        for a, name, regs, bound in kernels:
            if a != arch:
                continue
            usage.append(f" Function {name}:\n  REG:{regs} STACK:0 SHARED:0 LOCAL:0 "
                         f"CONSTANT[0]:372 TEXTURE:0 SURFACE:0 SAMPLER:0\n")
            symbols.append(f"FUNC          LOCAL   DEFAULT    ENTRY      {name}\n")
            elf.append(f".nv.info.{name}\n\t<0x1>\n\tAttribute:\tEIATTR_CUDA_API_VERSION\n"
                       f"\tFormat:\tEIFMT_SVAL\n\tValue:\t0x82 \n")
            if bound:
                elf.append(f"\t<0x2>\n\tAttribute:\tEIATTR_MAX_THREADS\n\tFormat:\tEIFMT_SVAL\n"
                           f"\tValue:\t{hex(bound)} 0x1 0x1 \n")
    return {"usage": "".join(usage), "symbols": "".join(symbols), "elf": "".join(elf)}


class Fit(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.dir.name)
        self.cuobjdump = self.root / "cuobjdump"
        self.cuobjdump.write_text(FAKE_CUOBJDUMP.format(python=sys.executable))
        self.cuobjdump.chmod(0o755)

    def tearDown(self):
        self.dir.cleanup()

    def program(self, name, kernels):
        for part, text in listing(kernels).items():
            (self.root / f"{name}.{part}").write_text(text)
        return str(self.root / name)

    def fit(self, *args):
        return subprocess.run([sys.executable, str(FIT), args[0], "--cuobjdump",
                               str(self.cuobjdump), *args[1:]], capture_output=True, text=True)

    def kernels(self, table, *programs):
        (self.root / "table.txt").write_text(textwrap.dedent(table))
        return self.fit("kernels", "--table", str(self.root / "table.txt"), *programs)

    def test_registers_times_threads_must_fit_a_block_on_every_architecture(self):
        # Registers go out per warp in units of 256, so a thread's count rounds up to 8 and the
        # threads to whole warps: the last two failures fit without either rounding.
        cases = [
            # arch, registers, bound, table threads, fits, what the failure names
            (120, 128, 0, 512, True, ""),
            (120, 136, 0, 480, True, ""),
            (120, 145, 0, 448, False, "448 threads per block need 68096 of 65536"),
            (120, 136, 0, 481, False, "481 threads per block need 69632 of 65536"),
            (75, 176, 0, 512, False, "176 registers: 512 threads per block need 90112"),
            (75, 176, 0, 256, True, ""),
            (75, 255, 0, 256, True, ""),
            (75, 255, 256, None, True, ""),
            (75, 100, 256, 512, False, "beyond its launch bounds of 256"),
        ]
        for arch, regs, bound, threads, fits, message in cases:
            with self.subTest(arch=arch, regs=regs, bound=bound, threads=threads):
                prog = self.program("test_cuvect3", [(arch, EVALUATE, regs, bound),
                                                     (arch, SUM, 52, 0)])
                table = "* dbuff_sum_kf 512\n"
                if threads:
                    table += f"test_cuvect3 evaluate_kf {threads}  # a comment\n"
                done = self.kernels(table, prog)
                self.assertEqual(done.returncode == 0, fits, done.stderr)
                self.assertIn(message, done.stderr)

    def test_the_table_must_name_every_kernel_and_nothing_else(self):
        prog = self.program("app", [(75, EVALUATE, 40, 0), (86, EVALUATE, 40, 0),
                                    (75, SUM, 52, 0), (86, SUM, 52, 0)])
        cases = [
            ("* dbuff_sum_kf 512\n", "evaluate_kf<double>(ravuzav::(anonymous namespace)::"
             "device_case<double> const*, ravuzav::(anonymous namespace)::device_result<double>*,"
             " int) has neither launch bounds nor a launch size"),
            ("* dbuff_sum_kf 512\napp evaluate_kf 64\napp gone_kf 32\n",
             "app gone_kf names no kernel of the programs checked"),
            ("* dbuff_sum_kf 512\napp evaluate_kf 2048\n", "table.txt:2: want"),
        ]
        for table, message in cases:
            with self.subTest(table=table):
                done = self.kernels(table, prog)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)
                self.assertEqual(done.stderr.count("has neither"), min(1, message.count("neither")))
        # Entries of programs not checked are not stale.
        done = self.kernels("* dbuff_sum_kf 512\napp evaluate_kf 64\nother gone_kf 32\n", prog)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("app: 2 kernels on sm_75, sm_86", done.stdout)

    def test_a_grouped_program_reads_each_members_kernels_under_the_members_name(self):
        # 176 registers fit 256 threads a block but not 512: the member's kernel must be read by
        # its own row, not by the lead's of the same name.
        prog = self.program("test_cuvect2", [(75, MEMBER, 176, 0), (75, LEAD, 100, 0),
                                             (75, SUM, 52, 0)])
        table = "* dbuff_sum_kf 512\ntest_cuvect2 evaluate_kf 512\n"
        cases = [
            (table + "test_cuvect3 evaluate_kf 256\n", True, ""),
            (table, False,
             "test_cuvect3: kernel void test_cuvect3::(anonymous namespace)::evaluate_kf"),
            (table + "test_cuvect3 evaluate_kf 512\n", False, "176 registers: 512 threads"),
            (table + "test_cuvect3 evaluate_kf 256\ntest_cuvect3 gone_kf 32\n", False,
             "test_cuvect3 gone_kf names no kernel of the programs checked"),
        ]
        for table, fits, message in cases:
            with self.subTest(table=table):
                done = self.kernels(table, prog)
                self.assertEqual(done.returncode == 0, fits, done.stderr)
                self.assertIn(message, done.stderr)

    def routines(self, regs, local=0):
        """The heavy routines' kernels on two architectures; regs maps a functor to registers."""
        names = ["minverse4", "inverse4_method", "minverse4f", "det4", "inverse3",
                 "inverse3_method", "inverse3f", "azel", "with_trig::rotation3",
                 "with_trig::rotation3f", "with_trig::normal_draw", "with_trig::elementary128",
                 "with_trig::elementary64", "toolkit::sincos_double"]
        text = []
        for arch in (75, 120):
            text.append(f"arch = sm_{arch}\nResource usage:\n")
            for i, n in enumerate(names):
                nested = "".join(f"{len(p)}{p}" for p in n.split("::"))
                name = f"_ZN3fit8apply_kfINS_{nested}EiiEEvPKT0_PT1_i"  # apply_kf<fit::n, int, int>
                r = regs.get(n.split("::")[-1], 30 + i)
                stack = 40 if n.startswith(("with_trig", "toolkit")) else 0
                text.append(f" Function {name}:\n  REG:{r + (arch == 120)} STACK:{stack} "
                            f"SHARED:0 LOCAL:{local if n == 'det4' else 0} TEXTURE:0\n")
        (self.root / "heavy.usage").write_text("".join(text))
        return str(self.root / "heavy")

    def test_routines_are_checked_and_the_readme_block_kept_as_measured(self):
        readme = self.root / "README.md"
        begin = "<!-- registers per architecture: generated by tools/check_gpu_build.sh, do not edit -->"
        end = "<!-- end of generated registers -->"
        readme.write_text(f"before\n{begin}\nold\n{end}\nafter\n")
        heavy = self.routines({"minverse4": 96})
        args = ["routines", "--binary", heavy, "--cap", "128", "--readme", str(readme)]
        stale = self.fit(*args)
        self.assertNotEqual(stale.returncode, 0)
        self.assertIn("out of date", stale.stderr)
        self.assertEqual(self.fit(*args, "--write").returncode, 0)
        text = readme.read_text()
        self.assertTrue(text.startswith("before\n") and text.endswith(f"{end}\nafter\n"), text)
        self.assertIn("| `minverse` (double) | **96** | **97** |", text)
        self.assertIn("The heaviest, `minverse` (double), takes 96 to 97 registers", text)
        self.assertIn("(40 bytes", text)
        current = self.fit(*args)
        self.assertEqual(current.returncode, 0, current.stderr)
        self.assertIn("sm_75: azel=", current.stdout)

        for regs, local, message in [({"minverse4": 129}, 0, "minverse4 uses 129 registers"),
                                     ({}, 8, "det4 uses 33 registers, 0 bytes of stack "
                                      "(allowed 0), 8 of local memory")]:
            with self.subTest(message=message):
                done = self.fit("routines", "--binary", self.routines(regs, local), "--cap", "128",
                                "--readme", str(readme))
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)


if __name__ == "__main__":
    unittest.main()
