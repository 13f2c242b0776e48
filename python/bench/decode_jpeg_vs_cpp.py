"""decode_jpeg against the C++ call on the same tile, in alternating rounds: each round times 400
decode_jpeg calls in this process (median per call), then runs JpegBench for the C++ DecodeJPEG
(its median warm time per call on the same tile), on the same core.

    PYTHONPATH=build/rel/python taskset -c 3 /usr/bin/python3 python/bench/decode_jpeg_vs_cpp.py \\
        build/rel/bench/JpegBench [ROUNDS]

Prints each round's times and the median of the per-round ratios Python / C++. JpegBench decodes
the service tile (tests/data/service/tile-streetside-256.jpg), so this does too.
"""

import os
import statistics
import subprocess
import sys
import time

import aerotile

HERE = os.path.dirname(os.path.abspath(__file__))
TILE = os.path.join(HERE, "..", "..", "tests", "data", "service", "tile-streetside-256.jpg")
BENCH = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
CALLS = 400


def python_per_call(data):
    times = []
    for _ in range(CALLS):
        start = time.perf_counter()
        aerotile.decode_jpeg(data)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def cpp_per_call():
    out = subprocess.run([BENCH, "--only", "service tile", "--rounds", "21", "--fresh-rounds", "0"],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    for line in out.splitlines():
        if line.startswith("service tile") and "aerotile / turbo" in line and " warm " in line:
            return float(line.split("aerotile / turbo")[1].split()[0]) * 1e-6
    raise RuntimeError("no DecodeJPEG row in JpegBench's output:\n" + out)


def main():
    with open(TILE, "rb") as file:
        data = file.read()
    python_per_call(data)  # warm-up
    ratios = []
    for round_ in range(ROUNDS):
        if round_ % 2 == 0:
            py, cpp = python_per_call(data), cpp_per_call()
        else:
            cpp, py = cpp_per_call(), python_per_call(data)
        ratios.append(py / cpp)
        print(f"round {round_}: decode_jpeg {py * 1e6:.1f} us, DecodeJPEG {cpp * 1e6:.1f} us, "
              f"ratio {py / cpp:.3f}")
    print(f"median ratio decode_jpeg / DecodeJPEG: {statistics.median(ratios):.3f} "
          f"[{min(ratios):.3f} {max(ratios):.3f}]")


if __name__ == "__main__":
    main()
