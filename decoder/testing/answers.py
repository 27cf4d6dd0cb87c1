#!/usr/bin/env python3
"""Runs the real tvx-decoder on every committed decode seed at a few edges and checks each answer
(exit code and the SHA-256 of standard output) against a committed table, so the Linux and the
Windows builds are held to the same bytes.

A line that starts with a platform in brackets ("[windows] seed edge code hash") is that platform's
answer where its build of a library answers otherwise (written by hand; --write keeps such lines).

  answers.py TABLE SEEDS_DIR [--write] [--platform NAME] -- DECODER_COMMAND...
"""
import hashlib
import pathlib
import struct
import subprocess
import sys

# The decode seeds start with an index into this list, then a byte the fuzzer uses, then the file.
EXTS = ["png", "jpg", "gif", "webp", "bmp", "ico", "heic", "tiff"]
# One edge that shrinks every seed, one that keeps each at its own size.
EDGES = [3, 4096]
# Under load, Wine's loader on the host now and then fails its own check as the process ends, after
# the program answered. Such a run says nothing of the decoder and is made again (twice at most).
HOST_LOADER_FAULT = b"Inconsistency detected by ld.so"
# Wine that fails to start the program under load ends with 1 and, its own messages off, says
# nothing; the decoder never ends so (it answers, or ends with 2). Made again the same way.


def host_fault(run):
    return HOST_LOADER_FAULT in run.stderr or (run.returncode == 1 and not run.stdout and not run.stderr)


def request(edge, ext, payload):
    return (b"TVDQ" + bytes([1, 1]) + struct.pack("<I", edge) + bytes([len(ext)]) + ext.encode()
            + struct.pack("<Q", len(payload)) + payload)


def key(line):
    return tuple(line.split()[:2])


def main(argv):
    split = argv.index("--")
    table, seeds = pathlib.Path(argv[1]), pathlib.Path(argv[2])
    options = argv[3:split]
    write = "--write" in options
    platform = options[options.index("--platform") + 1] if "--platform" in options else None
    command = argv[split + 1:]
    got = []
    for seed in sorted(seeds.iterdir()):
        data = seed.read_bytes()
        ext = EXTS[data[0] % len(EXTS)]
        for edge in EDGES:
            for _ in range(3):
                run = subprocess.run(command, input=request(edge, ext, data[2:]), capture_output=True, timeout=60)
                if not host_fault(run):
                    break
            got.append(f"{seed.name} {edge} {run.returncode} {hashlib.sha256(run.stdout).hexdigest()}")
            if run.stderr:
                got[-1] += " stderr:" + run.stderr.decode(errors="replace").strip().replace("\n", " | ")
    lines = table.read_text().splitlines() if table.exists() else []
    tagged = [line for line in lines if line.startswith("[")]
    if write:
        table.write_text("\n".join(got + tagged) + "\n")
        return 0
    want = [line for line in lines if not line.startswith("[")]
    own = {key(line.split("] ", 1)[1]): line.split("] ", 1)[1] for line in tagged
           if platform is not None and line.startswith(f"[{platform}] ")}
    want = [own.get(key(line), line) for line in want]
    bad = [f"want {w}\n got {g}" for w, g in zip(want, got) if w != g]
    if len(want) != len(got):
        bad.append(f"{len(want)} answers in the table, {len(got)} produced")
    for b in bad:
        print(b)
    print(f"{len(got) - len(bad)} of {len(got)} answers as in {table.name}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
