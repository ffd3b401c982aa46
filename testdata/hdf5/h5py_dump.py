#!/usr/bin/python3
"""Prints the canonical dump of an HDF5 file as h5py reads it, one line per path, dataset and
attribute, sorted; the reader's tests print the same lines from their own decoding and compare.

Usage: h5py_dump.py FILE        (HDF5 content)
       h5py_dump.py --nc FILE   (netCDF-4 structure as `ncdump -h` shows it)
"""
import json
import re
import subprocess
import sys
import zlib

import h5py
import numpy as np


def text_list(items):
    return json.dumps(items, ensure_ascii=False, separators=(",", ":"))


def as_text(x, spacepad):
    if isinstance(x, bytes):
        x = x.split(b"\0", 1)[0]
        if spacepad:
            x = x.rstrip(b" ")
        return x.decode("utf-8", "replace")
    x = str(x).split("\0", 1)[0]
    return x


def ref_name(f, r):
    if not r:
        return None
    try:
        return f[r].name
    except Exception:
        return None


def digest(f, value, tid):
    """Canonical text of a value whose HDF5 type is `tid` (h5py TypeID)."""
    cls = tid.get_class()
    if isinstance(value, h5py.Empty):
        return "null"
    arr = np.asarray(value)
    if cls in (h5py.h5t.INTEGER, h5py.h5t.FLOAT, h5py.h5t.ENUM, h5py.h5t.BITFIELD):
        if cls == h5py.h5t.ENUM:
            base = tid.get_super()
            dt = np.dtype(("i" if base.get_sign() else "u") + str(base.get_size()))
            arr = arr.astype(dt)
        if cls == h5py.h5t.BITFIELD:
            arr = arr.view(np.dtype("u" + str(tid.get_size())))
        if arr.dtype.kind == "b":
            arr = arr.astype("u1")
        le = np.ascontiguousarray(arr).astype(arr.dtype.newbyteorder("<"))
        return "%s%d:%08x:%d" % (arr.dtype.kind, arr.dtype.itemsize * 8, zlib.crc32(le.tobytes()), arr.size)
    if cls == h5py.h5t.STRING:
        spacepad = (not tid.is_variable_str()) and tid.get_strpad() == h5py.h5t.STR_SPACEPAD
        flat = arr.reshape(-1).tolist() if arr.ndim else [arr.item()]
        return "s:" + text_list([as_text(x, spacepad) for x in flat])
    if cls == h5py.h5t.REFERENCE:
        flat = arr.reshape(-1).tolist() if arr.ndim else [arr.item()]
        return "r:" + text_list([ref_name(f, r) for r in flat])
    if cls == h5py.h5t.VLEN:
        base = tid.get_super()
        flat = arr.reshape(-1) if arr.ndim else [arr.item()]
        return "q:[" + ",".join(digest(f, np.asarray(e), base) for e in flat) + "]"
    if cls == h5py.h5t.COMPOUND:
        parts = []
        for i in range(tid.get_nmembers()):
            name = tid.get_member_name(i).decode("utf-8", "replace")
            parts.append(name + "=" + digest(f, arr[name], tid.get_member_type(i)))
        return "c:{" + ",".join(parts) + "}"
    if cls == h5py.h5t.ARRAY:
        base = tid.get_super()
        return digest(f, arr, base)
    raw = np.ascontiguousarray(arr).tobytes()
    return "b:%08x:%d" % (zlib.crc32(raw), len(raw))


def shape_text(shape):
    return "(" + ",".join(str(int(d)) for d in shape) + ")" if shape is not None else "()"


def dump(path_to_file):
    lines = []
    with h5py.File(path_to_file, "r") as f:
        seen_groups = set()

        def attrs_of(obj, path):
            for name in obj.attrs.keys():
                aid = obj.attrs.get_id(name)
                try:
                    value = obj.attrs[name]
                except Exception as e:  # h5py cannot read it: record that
                    value = None
                    lines.append("A %s %s ERROR" % (path, name))
                    continue
                shape = aid.shape if aid.shape is not None else ()
                lines.append("A %s %s %s %s" % (path, name, shape_text(shape), digest(f, value, aid.get_type())))

        def visit(group, path):
            for name in group.keys():
                child = "/" + name if path == "/" else path + "/" + name
                link = group.get(name, getlink=True)
                if isinstance(link, h5py.ExternalLink):
                    continue
                if isinstance(link, h5py.SoftLink):
                    try:
                        obj = group[name]
                    except Exception:
                        continue
                    lines.append("L %s" % child)
                    continue
                obj = group[name]
                if isinstance(obj, h5py.Group):
                    lines.append("G %s" % child)
                    attrs_of(obj, child)
                    key = obj.id.__hash__()
                    if obj.id.addr if hasattr(obj.id, "addr") else False:
                        key = obj.id.addr
                    addr = h5py.h5o.get_info(obj.id).addr
                    if addr in seen_groups:
                        continue
                    seen_groups.add(addr)
                    visit(obj, child)
                elif isinstance(obj, h5py.Dataset):
                    attrs_of(obj, child)
                    tid = obj.id.get_type()
                    value = obj[()] if obj.shape != () or True else None
                    lines.append("D %s %s %s" % (child, shape_text(obj.shape if obj.shape is not None else ()), digest(f, value, tid)))
                else:
                    lines.append("T %s" % child)
                    attrs_of(obj, child)

        root = f["/"]
        lines.append("G /")
        attrs_of(root, "/")
        seen_groups.add(h5py.h5o.get_info(root.id).addr)
        visit(root, "/")
    return sorted(lines)


NC_TYPES = {"byte", "ubyte", "char", "short", "ushort", "int", "uint", "int64", "uint64", "float", "double", "string"}


def nc_dump(path_to_file):
    """Dimensions, variables and attribute names per group from `ncdump -h`."""
    out = subprocess.run(["ncdump", "-h", path_to_file], check=True, capture_output=True, text=True).stdout
    lines = []
    group = "/"
    stack = []
    section = None
    current = None
    for raw in out.splitlines():
        s = raw.strip()
        if not s or s.startswith("//"):
            continue
        m = re.match(r"^group: (\S+) \{", s)
        if m:
            stack.append(group)
            group = (group.rstrip("/") + "/" + m.group(1)) if group != "/" else "/" + m.group(1)
            section = None
            continue
        if s.startswith("netcdf ") and s.endswith("{"):
            continue
        if s.startswith("}"):
            group = stack.pop() if stack else "/"
            section = None
            continue
        if s in ("dimensions:", "variables:", "// global attributes:", "types:"):
            section = s[:-1]
            continue
        if section == "dimensions":
            m = re.match(r"^(\S+) = (UNLIMITED ; // \((\d+) currently\)|(\d+) ;)$", s)
            if m:
                length = m.group(3) if m.group(3) is not None else m.group(4)
                unl = " unlimited" if m.group(3) is not None else ""
                lines.append("dim %s %s %s%s" % (group, m.group(1), length, unl))
            continue
        if section == "variables":
            m = re.match(r"^(\w+) (\S+?)(\((.*)\))? ;$", s)
            if m and m.group(1) in NC_TYPES:
                current = m.group(2)
                dims = m.group(4) or ""
                lines.append("var %s %s %s (%s)" % (group, current, m.group(1), dims.replace(" ", "")))
                continue
            m = re.match(r"^(\S*?):(\S+) = ", s)
            if m:
                owner = m.group(1) or "(global)"
                name = m.group(2)
                lines.append("att %s %s %s" % (group, owner, name))
            continue
        m = re.match(r"^(\S*?):(\S+) = ", s)
        if m:
            lines.append("att %s %s %s" % (group, m.group(1) or "(global)", m.group(2)))
    return sorted(lines)


if __name__ == "__main__":
    if sys.argv[1] == "--nc":
        print("\n".join(nc_dump(sys.argv[2])))
    else:
        print("\n".join(dump(sys.argv[1])))
