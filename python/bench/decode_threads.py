"""How decode_jpeg and decode_tile scale over Python threads (they release the GIL), beside
the same decodes on one thread, in the same run, interleaved.

    PYTHONPATH=build/test/python /usr/bin/python3 python/bench/decode_threads.py [TILE] [THREADS]

Prints the median time per decode on one thread and the median throughput of THREADS threads
(default 4), each over 7 rounds of 400 decodes.
"""

import os
import statistics
import sys
import threading
import time

import aerotile

HERE = os.path.dirname(os.path.abspath(__file__))
TILE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    HERE, "..", "..", "tests", "data", "service", "tile-streetside-256.jpg")
THREADS = int(sys.argv[2]) if len(sys.argv) > 2 else 4
DECODES = 400
ROUNDS = 7


def one_thread(decode, data):
    start = time.perf_counter()
    for _ in range(DECODES):
        decode(data)
    return DECODES / (time.perf_counter() - start)


def many_threads(decode, data):
    barrier = threading.Barrier(THREADS + 1)

    def work():
        barrier.wait()
        for _ in range(DECODES // THREADS):
            decode(data)

    threads = [threading.Thread(target=work) for _ in range(THREADS)]
    for thread in threads:
        thread.start()
    barrier.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    return (DECODES // THREADS) * THREADS / (time.perf_counter() - start)


def main():
    with open(TILE, "rb") as file:
        data = file.read()
    for name, decode in [("decode_jpeg", aerotile.decode_jpeg), ("decode_tile", aerotile.decode_tile)]:
        decode(data)  # GDAL's drivers, NumPy's import
        single, parallel = [], []
        for _ in range(ROUNDS):
            single.append(one_thread(decode, data))
            parallel.append(many_threads(decode, data))
        s, p = statistics.median(single), statistics.median(parallel)
        print(f"{name}: 1 thread {1e6 / s:.0f} us/decode ({s:.0f}/s); {THREADS} threads {p:.0f}/s, "
              f"x{p / s:.2f}")


if __name__ == "__main__":
    main()
