#!/usr/bin/env python3
"""Fails when a component includes a header of a component its CMakeLists.txt does not list.

Every folder src/mirvok_radar_X is one component; its DEPS (mirvok_component) or its link line
(the Python module) list the components it may include from. Run by CTest as check_deps.
"""
import pathlib
import re
import sys

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"(mirvok_radar_[a-z0-9_]+)/', re.M)
NAME = re.compile(r"\bmirvok_radar_[a-z0-9_]+\b")


def listed(component):
    text = (SRC / component / "CMakeLists.txt").read_text()
    m = re.search(r"mirvok_component\(\s*(\w+)(.*?)\)", text, re.S)
    if m:
        return set(NAME.findall(m.group(2)))
    m = re.search(r"target_link_libraries\(\s*" + component + r"\s+PRIVATE(.*?)\)", text, re.S)
    return set(NAME.findall(m.group(1))) if m else set()


def main():
    problems = []
    for folder in sorted(p for p in SRC.iterdir() if (p / "CMakeLists.txt").is_file()):
        allowed = listed(folder.name) | {folder.name}
        for f in sorted(folder.rglob("*")):
            if f.suffix not in (".h", ".cc"):
                continue
            for used in sorted(set(INCLUDE.findall(f.read_text(errors="replace")))):
                if used not in allowed:
                    problems.append(f"{f.relative_to(SRC)} includes {used}, which {folder.name} does not list")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
