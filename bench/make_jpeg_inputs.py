#!/usr/bin/python3
"""Photo-like inputs for JpegBench, made at build time from photographs that Debian packages ship
(python3-skimage's sample images, xplanet-images' Earth map): 256 x 256 crops, the Earth
map at 2048 x 1024, and 4096 x 4096 made of eight copies of it (every other one mirrored, so
that the detail stays that of a photograph rather than of an upscaled one), each re-encoded with cjpeg at
quality 75, 85 and 95, with the standard and with optimised Huffman tables, at 4:2:0, 4:2:2 and
4:4:4, plus restart intervals (one per MCU row, and every 4 MCUs).

    make_jpeg_inputs.py OUTPUT_FOLDER

Names: <size>-<photo>-q<quality>-<std|opt>-<420|422|444>[-rst<interval>].jpg
"""

import os
import subprocess
import sys

from PIL import Image

SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"
XPLANET = "/usr/share/xplanet/images"

# (name, file, crop origin for the 256 x 256 tiles)
PHOTOS = [
    ("astronaut", os.path.join(SKIMAGE, "astronaut.png"), (150, 60)),
    ("coffee", os.path.join(SKIMAGE, "coffee.png"), (200, 100)),
    ("chelsea", os.path.join(SKIMAGE, "chelsea.png"), (100, 40)),
    ("motorcycle", os.path.join(SKIMAGE, "motorcycle_left.png"), (300, 200)),
    ("earth", os.path.join(XPLANET, "earth.jpg"), (1000, 300)),
]
SAMPLINGS = {"420": "2x2", "422": "2x1", "444": "1x1"}


def encode(ppm, out, quality, optimise, sampling, restart=None):
    command = ["cjpeg", "-quality", str(quality), "-sample", SAMPLINGS[sampling]]
    if optimise:
        command.append("-optimize")
    if restart:
        command += ["-restart", restart]
    command += ["-outfile", out, ppm]
    subprocess.run(command, check=True)


def variants(folder, size, photo, image):
    ppm = os.path.join(folder, f"{size}-{photo}.ppm")
    image.convert("RGB").save(ppm)
    for quality in (75, 85, 95):
        for optimise in (False, True):
            for sampling in SAMPLINGS:
                name = f"{size}-{photo}-q{quality}-{'opt' if optimise else 'std'}-{sampling}"
                encode(ppm, os.path.join(folder, name + ".jpg"), quality, optimise, sampling)
    for restart in ("1", "4B"):
        name = f"{size}-{photo}-q85-std-420-rst{restart.lower()}"
        encode(ppm, os.path.join(folder, name + ".jpg"), 85, False, "420", restart)
    os.remove(ppm)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    photos = {name: Image.open(path).convert("RGB") for name, path, _ in PHOTOS}
    for name, _, (left, top) in PHOTOS:
        variants(folder, "256", name, photos[name].crop((left, top, left + 256, top + 256)))
    earth = photos["earth"].resize((2048, 1024), Image.LANCZOS)
    variants(folder, "2048x1024", "earth", earth)
    mirrored = earth.transpose(Image.FLIP_LEFT_RIGHT)
    tiled = Image.new("RGB", (4096, 4096))
    for row in range(4):
        for column in range(2):
            copy = mirrored if column % 2 else earth
            if row % 2:
                copy = copy.transpose(Image.FLIP_TOP_BOTTOM)
            tiled.paste(copy, (column * 2048, row * 1024))
    variants(folder, "4096x4096", "earth", tiled)
    with open(os.path.join(folder, "stamp"), "w") as stamp:
        stamp.write("made\n")


if __name__ == "__main__":
    main()
