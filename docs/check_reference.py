#!/usr/bin/env python3
"""Checks Doxygen's XML output of the reference pages: every public type carries a brief
description, no implementation namespace is shown, and the entry points a user starts from are
present. Prints one line per fault and exits 1 if there is any.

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
]
TYPE_KINDS = {"class", "struct", "union"}
MEMBER_TYPE_KINDS = {"typedef", "enum"}


def text(element):
    return "".join(element.itertext()).strip() if element is not None else ""


def main(xml_dir):
    faults = []
    names = set()
    index = ET.parse(os.path.join(xml_dir, "index.xml")).getroot()
    for compound in index.findall("compound"):
        kind, name = compound.get("kind"), compound.findtext("name")
        if kind in {"file", "dir", "page"}:
            continue
        if "detail" in name.split("::"):
            faults.append(f"{name}: an implementation namespace is on the reference pages")
        root = ET.parse(os.path.join(xml_dir, compound.get("refid") + ".xml")).getroot()
        definition = root.find("compounddef")
        if kind in TYPE_KINDS and not text(definition.find("briefdescription")):
            faults.append(f"{name}: type without a brief description")
        for member in definition.iter("memberdef"):
            member_name = f"{name}::{member.findtext('name')}"
            names.add(member_name)
            if (kind == "namespace" and member.get("kind") in MEMBER_TYPE_KINDS
                    and not text(member.find("briefdescription"))):
                faults.append(f"{member_name}: type without a brief description")
    for name in REQUIRED:
        if name not in names:
            faults.append(f"{name}: missing from the reference pages")
    for fault in faults:
        print(f"reference pages: {fault}")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
