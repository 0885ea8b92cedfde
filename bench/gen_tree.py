#!/usr/bin/env python3
"""Deterministic test trees for the sync benchmark, and their manifests.

  gen_tree.py generate SET DIR     writes the tree SET into DIR (must be empty)
  gen_tree.py manifest DIR         prints "path<TAB>size<TAB>sha256" lines

Sets (fixed seed, so every run writes the same bytes):
  small  10,000 files of 1-16 KiB in 1,000 folders (100 x 10)
  large  1,000 files of 1 MiB in 10 folders
  many   100,000 files of 256 B-4 KiB in 1,000 folders (100 x 10)
  wide   100,000 files of 0-4 KiB in 5,000 folders (100 x 50)

Manifests leave out what the agent itself keeps in a synced folder: the
folder identity files ".dovra" and the temporary files ".tmp.write.*".
"""
import hashlib
import os
import random
import sys

SEED = 20240601

SETS = {
    # name: (files, min size, max size, top folders, sub folders per top)
    "small": (10_000, 1024, 16 * 1024, 100, 10),
    "large": (1_000, 1024 * 1024, 1024 * 1024, 10, 0),
    "many": (100_000, 256, 4 * 1024, 100, 10),
    "wide": (100_000, 0, 4 * 1024, 100, 50),
}


def folders(top, sub):
    out = []
    for t in range(top):
        if sub == 0:
            out.append(f"t{t:03d}")
        for s in range(sub):
            out.append(f"t{t:03d}/s{s:02d}")
    return out


def generate(name, root):
    files, lo, hi, top, sub = SETS[name]
    rng = random.Random(f"{SEED}-{name}")
    dirs = folders(top, sub)
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    # One random pool, sliced at random offsets: every file differs and the
    # generation stays fast for 100k files.
    pool = rng.randbytes(max(hi * 4, 1 << 20))
    for i in range(files):
        size = rng.randint(lo, hi)
        off = rng.randint(0, len(pool) - size)
        data = i.to_bytes(8, "big") + pool[off:off + size - 8] if size >= 8 else pool[off:off + size]
        path = os.path.join(root, dirs[i % len(dirs)], f"f{i:06d}.bin")
        with open(path, "wb") as f:
            f.write(data)
    return files


def skipped(name):
    return name == ".dovra" or name.startswith(".tmp.write.")


def manifest(root):
    """Sorted (relative path, size, sha256) of every file below root."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for fn in filenames:
            if skipped(fn):
                continue
            p = os.path.join(dirpath, fn)
            h = hashlib.sha256()
            with open(p, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)
            out.append((os.path.relpath(p, root), os.path.getsize(p), h.hexdigest()))
    out.sort()
    return out


def main(argv):
    if len(argv) == 4 and argv[1] == "generate":
        n = generate(argv[2], argv[3])
        print(f"{n} files written to {argv[3]}")
        return 0
    if len(argv) == 3 and argv[1] == "manifest":
        for p, size, digest in manifest(argv[2]):
            print(f"{p}\t{size}\t{digest}")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
