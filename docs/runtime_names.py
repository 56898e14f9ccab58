#!/usr/bin/env python3
"""Writes the reference page that lists every CUDA name the host backend declares: runtime calls
grouped as the CUDA Runtime API reference groups them, device functions as the CUDA Math API
reference and the programming guide group them, the types and constants, and the headers, each
with its status. Global names are listed, and the members and types of CUDA's own namespaces
(cooperative_groups); the library's and the standard library's namespaces and detail namespaces
are not. The list comes from the declarations themselves (Doxygen reads the headers, with
their macros expanded), so a new declaration shows up without anyone editing this file; a name
no group claims lands in its kind's "Other" group.

Marker convention for authors of the CPU runtime's headers. A declaration is "supported" unless
the comment directly above it (plain // lines, no blank line in between) or the comment at the
end of its line holds one of these markers, written as shown, brackets included:

    [no effect]      the call is accepted and returns success, but does nothing on a CPU
                     (a cache preference, a prefetch): e.g.
                         // Nothing to steer on a CPU. [no effect]
                         cudaError_t cudaDeviceSetCacheConfig(cudaFuncCache config);
    [not supported]  declared so that programs compile, but it fails at run time
                     (cudaErrorNotSupported) or stops the build with a message

For overloads the first marked declaration speaks for the name. A header is marked the same way
in the comment at its top (a header that only stops the build is [not supported]). Names the
runtime does not declare at all are not listed: using one is a compile error.

Usage: runtime_names.py DOXYGEN INCLUDE_ROOT OUT.md WORK_DIR [MACRO[=VALUE]...]
"""

import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

from comment_filter import escape

MARKERS = [("[not supported]", "not supported"), ("[no effect]", "accepted, no effect")]
SUPPORTED = "supported"

# (group, pattern): the first pattern that matches a name wins, so narrow groups come before the
# broad ones that would also match (peer access before device management, say).
RUNTIME_MATCH = [
    ("Peer Device Memory Access", r"cudaDevice(CanAccessPeer|EnablePeerAccess|DisablePeerAccess)"),
    ("Stream Ordered Memory Allocator",
     r"cuda(MallocAsync|FreeAsync|MallocFromPoolAsync|MemPool\w*|Device(Get|Set)\w*MemPool)"),
    ("Unified Addressing", r"cudaPointerGetAttributes"),
    ("Version Management", r"cuda(Driver|Runtime)GetVersion"),
    ("Profiler Control", r"cudaProfiler\w*"),
    ("Occupancy", r"cudaOccupancy\w*"),
    ("Graph Management", r"cuda(Graph\w*|UserObject\w*|DeviceGraphMemTrim|Device(Get|Set)GraphMemAttribute)"),
    ("Device Management",
     r"cuda(ChooseDevice|Device\w*|GetDevice\w*|SetDevice\w*|SetValidDevices|InitDevice|Ipc\w*)"),
    ("Error Handling", r"cuda(GetLastError|PeekAtLastError|GetErrorName|GetErrorString)"),
    ("Stream Management",
     r"cuda(Stream\w*|LaunchHostFunc|ThreadExchangeStreamCaptureMode|CtxResetPersistingL2Cache)"),
    ("Event Management", r"cudaEvent\w*"),
    ("External Resource Interoperability",
     r"cuda(Import|Destroy)External\w*|cuda(Signal|Wait)ExternalSemaphores\w*|cudaExternal\w*"),
    ("Execution Control", r"cuda(Launch\w*|Func\w*|SetDoubleFor\w*|ConfigureCall|SetupArgument)"),
    ("Memory Management",
     r"cuda(Malloc\w*|Free\w*|Memcpy\w*|Memset\w*|Mem\w*|Host\w*|Array\w*|GetSymbol\w*|"
     r"\w*Mipmapped\w*)"),
    ("Texture and Surface Objects",
     r"cuda(Create|Destroy|Get)(Texture|Surface)Object\w*|cudaCreateChannelDesc"),
]
RUNTIME_ORDER = [
    "Device Management", "Error Handling", "Stream Management", "Event Management",
    "External Resource Interoperability", "Execution Control", "Occupancy", "Memory Management",
    "Stream Ordered Memory Allocator", "Unified Addressing", "Peer Device Memory Access",
    "Texture and Surface Objects", "Version Management", "Graph Management", "Profiler Control",
    "Other runtime calls",
]

MATH_BASES = set("""
    sin cos tan asin acos atan atan2 sinh cosh tanh asinh acosh atanh sincos sinpi cospi sincospi
    exp exp2 exp10 expm1 log log2 log10 log1p logb ilogb pow sqrt rsqrt cbrt rcbrt hypot rhypot
    norm norm3d norm4d rnorm rnorm3d rnorm4d fabs fmin fmax fdim fmod remainder remquo ceil floor
    round lround llround rint lrint llrint nearbyint trunc copysign nextafter frexp ldexp scalbn
    scalbln modf fma erf erfc erfinv erfcinv erfcx lgamma tgamma j0 j1 jn y0 y1 yn cyl_bessel_i0
    cyl_bessel_i1 normcdf normcdfinv nan fdivide
""".split())

DEVICE_MATCH = [
    ("Built-in variables", r"threadIdx|blockIdx|blockDim|gridDim|warpSize"),
    ("Synchronization functions", r"__syncthreads\w*|__syncwarp|__threadfence\w*"),
    ("Warp vote functions", r"__ballot_sync|__any_sync|__all_sync|__uni_sync|__activemask"),
    ("Warp shuffle functions", r"__shfl\w*"),
    ("Warp match and reduce functions", r"__match\w*_sync|__reduce\w*_sync"),
    ("Integer Mathematical Functions", r"(l|ll)?abs|(u|ll|ull)?(min|max)"),
    ("Atomic functions", r"atomic\w*"),
    ("Half Precision Intrinsics",
     r"__half\w*|__h\w+|h2?[a-z0-9]+|__float2half\w*|__float22half2\w*|__\w*2half\w*|__low2\w*|"
     r"__high2\w*|__lows2\w*|__highs2\w*"),
    ("Bfloat16 Precision Intrinsics", r"__nv_bfloat\w*|__\w*bfloat16\w*|__\w*2bfloat\w*"),
    ("Single Precision Intrinsics",
     r"__f(add|sub|mul|div|rcp|sqrt|rsqrt|ma|maf)_r[nzud]|__fdividef|__(sin|cos|tan|exp|exp10|log|"
     r"log2|log10|pow|sincos|saturate)f|__frcp\w*|__fsqrt\w*|__frsqrt\w*"),
    ("Double Precision Intrinsics", r"__d(add|sub|mul|div|rcp|sqrt)_r[nzud]|__fma_r[nzud]"),
    ("Integer Intrinsics",
     r"__(popc|clz|ffs|brev|byte_perm|funnelshift\w*|mul24|umul24|mulhi|umulhi|mul64hi|umul64hi|"
     r"sad|usad|hadd|uhadd|rhadd|urhadd|fns|dp2a\w*|dp4a)(ll)?"),
    ("Type Casting Intrinsics", r"__\w+2\w+_r[nzud]|__\w+_as_\w+|__(float|double|int|uint|ll|ull)2\w+"),
    ("SIMD Intrinsics", r"__v\w+"),
]
DEVICE_ORDER = [
    "Built-in variables", "Synchronization functions", "Warp vote functions",
    "Warp shuffle functions", "Warp match and reduce functions", "Atomic functions",
    "Cooperative groups", "Single Precision Mathematical Functions",
    "Double Precision Mathematical Functions", "Integer Mathematical Functions",
    "Single Precision Intrinsics", "Double Precision Intrinsics", "Half Precision Intrinsics",
    "Bfloat16 Precision Intrinsics", "Integer Intrinsics", "Type Casting Intrinsics",
    "SIMD Intrinsics", "Other device functions",
]

QUALIFIERS = r"__(host|device|global|constant|shared|managed|forceinline|noinline|launch_bounds|" \
             r"restrict|grid_constant|cluster_dims)__"
VECTOR_TYPES = r"(u?char|u?short|u?int|u?long|u?longlong|float|double)[1-4](_\d+a)?|dim3|" \
               r"make_\w+"


def cuda_namespace(scope):
    """A namespace of CUDA's own, not the library's, the standard library's or a detail one."""
    parts = scope.split("::")
    return parts[0] not in ("ravuzav", "std") and not any(
        p in ("detail", "details") or p.startswith("__") for p in parts)


def group_of(name, table, other):
    for group, pattern in table:
        if re.fullmatch(pattern, name):
            return group
    return other


def device_group(name):
    base = name[:-1] if name.endswith("f") else None
    if base in MATH_BASES:
        return "Single Precision Mathematical Functions"
    if name in MATH_BASES:
        return "Double Precision Mathematical Functions"
    return group_of(name, DEVICE_MATCH, "Other device functions")


def status_of(text):
    for marker, status in MARKERS:
        if marker in text:
            return status
    return None


def comment_at(lines, line):
    """The declaration's own comment: the // run directly above line (1-based), over template
    heads, and the comment at the end of the line."""
    texts = []
    row = line - 1
    if 0 <= row < len(lines) and "//" in lines[row]:
        texts.append(lines[row][lines[row].index("//"):])
    row -= 1
    while row >= 0 and lines[row].strip().startswith("template"):
        row -= 1
    while row >= 0 and lines[row].strip().startswith("//"):
        texts.append(lines[row])
        row -= 1
    return " ".join(texts)


def header_comment(lines):
    texts = []
    for text in lines:
        stripped = text.strip()
        if stripped.startswith("//"):
            texts.append(stripped.lstrip("/").strip())
        elif texts or (stripped and not stripped.startswith("#pragma")):
            break
    return " ".join(texts)


def run_doxygen(doxygen, root, work, predefined):
    os.makedirs(work, exist_ok=True)
    doxyfile = os.path.join(work, "Doxyfile")
    macros = " ".join(f'"{m}"' for m in predefined)
    with open(doxyfile, "w", encoding="utf-8") as f:
        f.write(f"""INPUT = "{root}"
RECURSIVE = YES
FILE_PATTERNS = *.h *.hpp *.cuh
EXTENSION_MAPPING = h=C++ cuh=C++
EXTRACT_ALL = YES
EXTRACT_STATIC = YES
GENERATE_HTML = NO
GENERATE_LATEX = NO
GENERATE_XML = YES
XML_PROGRAMLISTING = NO
QUIET = YES
WARNINGS = NO
ENABLE_PREPROCESSING = YES
MACRO_EXPANSION = YES
SEARCH_INCLUDES = YES
INCLUDE_PATH = "{root}"
PREDEFINED = {macros}
OUTPUT_DIRECTORY = "{work}"
""")
    subprocess.run([doxygen, doxyfile], check=True, cwd=work)
    return os.path.join(work, "xml")


def collect(xml_dir, root):
    """{(section, group): {name: (status, header)}} and the headers with their status."""
    entries = {}
    headers = []
    sources = {}
    index = ET.parse(os.path.join(xml_dir, "index.xml")).getroot()
    global_types = []
    namespaced = []
    for compound in index.findall("compound"):
        kind = compound.get("kind")
        path = os.path.join(xml_dir, compound.get("refid") + ".xml")
        if kind == "file":
            definition = ET.parse(path).getroot().find("compounddef")
            location = definition.find("location").get("file")
            members = [(m.get("kind"), m.findtext("name"), int(m.find("location").get("line")))
                       for m in definition.iter("memberdef")]
            headers.append((location, members))
        elif kind in ("struct", "class", "union") and "::" not in compound.findtext("name"):
            definition = ET.parse(path).getroot().find("compounddef")
            loc = definition.find("location")
            global_types.append((compound.findtext("name"), loc.get("file"), int(loc.get("line"))))
        elif kind in ("namespace", "struct", "class", "union") and \
                cuda_namespace(compound.findtext("name")):
            # CUDA's own namespaces (cooperative_groups, say): their members and their types.
            definition = ET.parse(path).getroot().find("compounddef")
            scope = compound.findtext("name")
            if kind == "namespace":
                for m in definition.iter("memberdef"):
                    if m.get("kind") in ("function", "variable", "typedef", "enum"):
                        loc = m.find("location")
                        namespaced.append((f"{scope}::{m.findtext('name')}", loc.get("file"),
                                           int(loc.get("line"))))
            elif scope.count("::") == 1:
                loc = definition.find("location")
                namespaced.append((scope, loc.get("file"), int(loc.get("line"))))

    def lines_of(path):
        if path not in sources:
            with open(path, encoding="utf-8") as f:
                sources[path] = f.read().splitlines()
        return sources[path]

    def add(section, group, name, path, line):
        status = status_of(comment_at(lines_of(path), line))
        shown = entries.setdefault((section, group), {})
        old = shown.get(name)
        if old is None or (old[0] is None and status is not None):
            shown[name] = (status, include_name(path, root))

    for path, members in headers:
        for kind, name, line in members:
            if name.startswith(("RAVUZAV_", "ravuzav")) or name == "__attribute__":
                continue
            if kind == "function" and name.startswith("cuda"):
                add("runtime", group_of(name, RUNTIME_MATCH, "Other runtime calls"), name, path,
                    line)
            elif kind in ("function", "variable") and not re.fullmatch(VECTOR_TYPES, name):
                add("device", device_group(name), name, path, line)
            elif kind == "define" and re.fullmatch(QUALIFIERS, name):
                add("types", "Function and variable qualifiers", name, path, line)
            elif re.fullmatch(VECTOR_TYPES, name):
                add("types", "Vector types", name, path, line)
            elif kind in ("enum", "typedef", "define"):
                add("types", "Runtime data types and constants", name, path, line)
    for name, path, line in namespaced:
        group = "Cooperative groups" if name.startswith("cooperative_groups::") else \
            "Other device functions"
        add("device", group, name, path, line)
    for name, path, line in global_types:
        group = "Vector types" if re.fullmatch(VECTOR_TYPES, name) else \
            "Runtime data types and constants"
        add("types", group, name, path, line)
    header_rows = []
    for path, members in headers:
        lines = lines_of(path)
        text = header_comment(lines)
        header_rows.append((include_name(path, root), status_of(text) or SUPPORTED,
                            first_sentence(text)))
    return entries, sorted(header_rows)


def include_name(path, root):
    relative = os.path.relpath(path, root).replace(os.sep, "/")
    # The CUDA-named headers are included by their bare names.
    parts = relative.split("/")
    return "/".join(parts[1:]) if parts[0] == "cuda_names" else relative


def first_sentence(text):
    match = re.match(r"(.+?\.)(\s|$)", text)
    sentence = match.group(1) if match else text
    return escape(sentence).replace("|", "\\|")


def table(rows):
    out = ["| name | status | declared in |", "|---|---|---|"]
    for name, (status, header) in sorted(rows.items(), key=lambda kv: kv[0].lstrip("_").lower()):
        out.append(f"| `{name}` | {status or SUPPORTED} | `{header}` |")
    return out


def write_page(entries, headers, out_path):
    counts = {s: 0 for s in (SUPPORTED, "accepted, no effect", "not supported")}
    for rows in entries.values():
        for status, _ in rows.values():
            counts[status or SUPPORTED] += 1
    out = [
        "# CUDA names on the host backend {#hostrt_names}",
        "",
        "Every CUDA Runtime call, device function, type and header the CPU runtime (hostrt) "
        "declares, generated from its headers at each docs build. Status: **supported** (as in "
        "CUDA), **accepted, no effect** (succeeds, does nothing on a CPU) or **not supported** "
        "(compiles, but fails at run time or stops the build with a message). A CUDA name that "
        "is not listed is not declared: using it is a compile error.",
        "",
        f"{sum(counts.values())} names: {counts[SUPPORTED]} supported, "
        f"{counts['accepted, no effect']} accepted with no effect, "
        f"{counts['not supported']} not supported.",
        "",
    ]
    sections = [("runtime", "Runtime API", RUNTIME_ORDER),
                ("device", "Device functions", DEVICE_ORDER),
                ("types", "Types, constants and qualifiers",
                 ["Runtime data types and constants", "Vector types",
                  "Function and variable qualifiers"])]
    for key, title, order in sections:
        out += [f"## {title}", ""]
        for group in order:
            rows = entries.get((key, group))
            if rows:
                out += [f"### {group}", ""] + table(rows) + [""]
            elif not group.startswith("Other"):
                # A group with nothing in it says so: its calls do not compile.
                out += [f"### {group}", "", "None declared.", ""]
    out += ["## Headers", "", "| header | status | what it holds |", "|---|---|---|"]
    for name, status, text in headers:
        out.append(f"| `{name}` | {status} | {text} |")
    out.append("")
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


def main(doxygen, root, out_path, work, *predefined):
    # Thread-local attributes would otherwise hide the built-in variables from Doxygen.
    predefined = predefined or ("__attribute__(x)=",)
    root = os.path.abspath(root)
    entries, headers = collect(run_doxygen(doxygen, root, os.path.abspath(work), predefined), root)
    write_page(entries, headers, out_path)
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 5:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
