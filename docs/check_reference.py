#!/usr/bin/env python3
"""Checks Doxygen's XML output of the reference pages: every public type of the library carries a
brief description, no implementation namespace is shown, the entry points a user starts from are
present, and the generated page of the CPU runtime's CUDA names lists every global name its
headers declare. Prints one line per fault and exits 1 if there is any.

Usage: check_reference.py XML_DIR
"""

import os
import sys
import xml.etree.ElementTree as ET

# Where a newcomer starts; each must have its own entry.
REQUIRED = [
    "ravuzav::launch", "ravuzav::cuda_errortrap", "ravuzav::dbuff_sum", "ravuzav::dbuff_minmax",
    "ravuzav::dbuff_setall", "ravuzav::dbuff_rand_dpr32", "ravuzav::dbuff_rand_dpr32n",
    "ravuzav::fwrite_ndarray", "ravuzav::fread_ndarray", "ravuzav::curarray_pull",
    "ravuzav::dpr32_randf", "ravuzav::fhash3d_su", "ravuzav::cmp::pow", "ravuzav::cuvect3_cross",
    "ravuzav::hostrt::set_worker_count",
]
# CUDA names a newcomer looks up first; each must be on the page of the runtime's names.
REQUIRED_CUDA_NAMES = ["cudaMemcpyAsync", "cudaFuncSetAttribute", "cudaLaunchConfig_t",
                       "__shfl_down_sync", "cudaLaunchKernelEx", "__syncthreads"]
NAMES_PAGE = "hostrt_names"
# The CPU runtime's headers; their CUDA names are CUDA's own, described on the names page.
RUNTIME_HEADERS = "/hostrt/include/"
TYPE_KINDS = {"class", "struct", "union"}
MEMBER_TYPE_KINDS = {"typedef", "enum"}


def text(element):
    return "".join(element.itertext()).strip() if element is not None else ""


def runtime_file_names(xml_dir, compound):
    """The global names a header of the CPU runtime declares, its own macros aside."""
    root = ET.parse(os.path.join(xml_dir, compound.get("refid") + ".xml")).getroot()
    definition = root.find("compounddef")
    location = definition.find("location")
    if location is None or RUNTIME_HEADERS not in location.get("file", ""):
        return set()
    return {m.findtext("name") for m in definition.iter("memberdef")
            if not m.findtext("name").startswith(("RAVUZAV_", "ravuzav"))}


def main(xml_dir):
    faults = []
    names = set()
    index = ET.parse(os.path.join(xml_dir, "index.xml")).getroot()
    runtime_globals = set()
    page_text = None
    for compound in index.findall("compound"):
        kind, name = compound.get("kind"), compound.findtext("name")
        if kind == "page" and name == NAMES_PAGE:
            page = ET.parse(os.path.join(xml_dir, compound.get("refid") + ".xml")).getroot()
            page_text = set(t.strip() for t in page.itertext())
        if kind == "file":
            runtime_globals |= runtime_file_names(xml_dir, compound)
        if kind in {"file", "dir", "page"}:
            continue
        if "detail" in name.split("::"):
            faults.append(f"{name}: an implementation namespace is on the reference pages")
        root = ET.parse(os.path.join(xml_dir, compound.get("refid") + ".xml")).getroot()
        definition = root.find("compounddef")
        location = definition.find("location")
        in_runtime = location is not None and RUNTIME_HEADERS in location.get("file", "")
        if kind in TYPE_KINDS and in_runtime and "::" not in name:
            runtime_globals.add(name)
        if kind in TYPE_KINDS and not in_runtime and not text(definition.find("briefdescription")):
            faults.append(f"{name}: type without a brief description")
        for member in definition.iter("memberdef"):
            member_name = f"{name}::{member.findtext('name')}"
            names.add(member_name)
            if (kind == "namespace" and member.get("kind") in MEMBER_TYPE_KINDS
                    and not in_runtime and not text(member.find("briefdescription"))):
                faults.append(f"{member_name}: type without a brief description")
    for name in REQUIRED:
        if name not in names:
            faults.append(f"{name}: missing from the reference pages")
    if page_text is None:
        faults.append(f"the page {NAMES_PAGE} of the CPU runtime's CUDA names is missing")
    else:
        for name in sorted(set(REQUIRED_CUDA_NAMES) | runtime_globals):
            if name not in page_text:
                faults.append(f"{name}: declared by the CPU runtime, missing from {NAMES_PAGE}")
    for fault in faults:
        print(f"reference pages: {fault}")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
