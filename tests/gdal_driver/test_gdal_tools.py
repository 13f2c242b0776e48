"""The AEROTILE plugin in the programs people use it from: gdalinfo, gdal_translate, gdalwarp,
Debian's osgeo.gdal and QGIS (when installed), against the emulator on loopback.

Run by CTest with /usr/bin/python3; AEROTILE_CLI names the aerotile tool (for the emulator and
the reference mosaics) and AEROTILE_GDAL_PLUGINS the folder of gdal_AEROTILE.so.
"""
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

import numpy as np
from osgeo import gdal

TOOL = os.environ["AEROTILE_CLI"]
PLUGINS = os.environ["AEROTILE_GDAL_PLUGINS"]
KEY = "Kx9DistinctiveToolsKey4tQ2wE8rT6yU1iO3pA5sD7fG9hJ0kL2zX4cV6bN8mQ1"
# Tiles of level 10 in columns 508..523, rows 360..371 (France); the emulator has no imagery in
# a box that covers much of them from level 5 on.
LEVEL = 10
COLUMNS = (508, 523)
ROWS = (360, 371)
NO_IMAGERY = "43,0,47,4@5"


def tile_lon(x, level):
    return x / (1 << level) * 360.0 - 180.0


def tile_lat(y, level):
    return math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * y / (1 << level)))))


BOX = (tile_lon(COLUMNS[0], LEVEL), tile_lat(ROWS[1] + 1, LEVEL),
       tile_lon(COLUMNS[1] + 1, LEVEL), tile_lat(ROWS[0], LEVEL))
HALF = 20037508.342789244


def mercator(lon, lat):
    return (lon / 180.0 * HALF,
            math.log(math.tan(math.pi / 4 + math.radians(lat) / 2)) * 6378137.0)


class GdalTools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="aerotile-gdal-"))
        cls.server = subprocess.Popen(
            [TOOL, "serve", "--port", "0", "--no-imagery", NO_IMAGERY],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = cls.server.stdout.readline()
        cls.root = line.split()[0] if line else ""
        assert cls.root.startswith("http://"), line
        cls.env = dict(os.environ, GDAL_DRIVER_PATH=PLUGINS, AEROTILE_KEY=KEY,
                       XDG_CACHE_HOME=str(cls.work / "xdg"), CPL_DEBUG="ON",
                       QT_QPA_PLATFORM="offscreen")
        cls.said = []  # everything every program wrote

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=30)

    def run_tool(self, *args, check=True):
        done = subprocess.run(list(args), env=self.env, cwd=self.work, capture_output=True,
                              text=True, timeout=240)
        self.said.append(done.stdout + done.stderr)
        if check:
            self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        return done

    def name(self, *options):
        return "AEROTILE:" + ",".join(("root=" + self.root,) + options)

    def test_1_gdalinfo(self):
        out = self.run_tool("gdalinfo", "-json", self.name("maxlevel=10", "cache=NO")).stdout
        info = json.loads(out)
        self.assertEqual(info["size"], [256 << 10, 256 << 10])
        self.assertEqual(info["driverShortName"], "AEROTILE")
        transform = info["geoTransform"]
        self.assertAlmostEqual(transform[0], -HALF, places=3)
        self.assertAlmostEqual(transform[3], HALF, places=3)
        self.assertAlmostEqual(transform[1], 2 * HALF / (256 << 10), places=6)
        self.assertAlmostEqual(info["cornerCoordinates"]["lowerRight"][0], HALF, places=3)
        self.assertIn("3857", info["coordinateSystem"]["wkt"])
        bands = info["bands"]
        self.assertEqual([b["colorInterpretation"] for b in bands],
                         ["Red", "Green", "Blue", "Alpha"])
        self.assertEqual([b["block"] for b in bands], [[256, 256]] * 4)
        overviews = bands[0]["overviews"]
        self.assertEqual([o["size"][0] for o in overviews], [256 << l for l in range(9, 0, -1)])
        metadata = info["metadata"][""]
        self.assertEqual(metadata["STYLE"], "aerial")
        self.assertEqual((metadata["ZOOM_MIN"], metadata["ZOOM_MAX"]), ("1", "10"))
        self.assertIn("\u00a9", metadata["COPYRIGHT"])
        self.assertTrue(metadata["ATTRIBUTION"])
        road = json.loads(self.run_tool("gdalinfo", "-json", self.name("style=road")).stdout)
        self.assertEqual(road["size"], [256 << 21, 256 << 21])
        self.assertEqual(road["metadata"][""]["STYLE"], "road")

    def translate_window(self, *extra):
        xoff, yoff = COLUMNS[0] * 256, ROWS[0] * 256
        width = (COLUMNS[1] - COLUMNS[0] + 1) * 256
        height = (ROWS[1] - ROWS[0] + 1) * 256
        out = self.work / "translated.tif"
        self.run_tool("gdal_translate", "-q", "-srcwin", str(xoff), str(yoff), str(width),
                      str(height), "-oo", "MAXLEVEL=10", "-oo", "ROOT=" + self.root,
                      "-co", "TILED=YES", *extra, "AEROTILE:", str(out))
        return gdal.Open(str(out)).ReadAsArray()

    def test_2_translate_equals_the_mosaic_and_is_transparent_without_imagery(self):
        mosaic = self.work / "mosaic.tif"
        self.run_tool(TOOL, "--root", self.root, "--key", KEY, "mosaic", "--bbox=" +
                      ",".join(repr(v) for v in BOX), "--level", str(LEVEL), "--allow-missing",
                      "-q", "-o", str(mosaic))
        expected = gdal.Open(str(mosaic)).ReadAsArray()
        # Through the library's default tile cache, and then without one.
        for extra in ([], ["-oo", "CACHE=NO"], ["-oo", "CACHE=" + str(self.work / "tiles")]):
            got = self.translate_window(*extra)
            self.assertEqual(got.shape, expected.shape)
            self.assertEqual(int((got != expected).sum()), 0, extra)
        alpha = got[3]
        self.assertGreater(int((alpha == 0).sum()), 256 * 256)
        self.assertGreater(int((alpha == 255).sum()), 256 * 256 * 30)
        self.assertEqual(int(((alpha != 0) & (alpha != 255)).sum()), 0)
        # Where there is no imagery (the box of the emulator, by tile), no colour either.
        self.assertEqual(int(got[:3][:, alpha == 0].sum()), 0)
        # A window by -projwin in metres at a lower -outsize reads an overview: level 9.
        west, north = mercator(BOX[0], BOX[3])
        east, south = mercator(BOX[2], BOX[1])
        out = self.work / "overview.tif"
        self.run_tool("gdal_translate", "-q", "-projwin", repr(west), repr(north), repr(east),
                      repr(south), "-outsize", "2048", "1536", "-r", "nearest",
                      "-oo", "MAXLEVEL=10", "-oo", "ROOT=" + self.root, "AEROTILE:", str(out))
        half = gdal.Open(str(out)).ReadAsArray()
        mosaic9 = self.work / "mosaic9.tif"
        self.run_tool(TOOL, "--root", self.root, "--key", KEY, "mosaic", "--bbox=" +
                      ",".join(repr(v) for v in BOX), "--level", "9", "--allow-missing",
                      "-q", "-o", str(mosaic9))
        self.assertEqual(int((half != gdal.Open(str(mosaic9)).ReadAsArray()).sum()), 0)

    def test_3_gdalwarp_to_geographic(self):
        out = self.work / "warped.tif"
        self.run_tool("gdalwarp", "-q", "-t_srs", "EPSG:4326", "-te", *(repr(v) for v in BOX),
                      "-ts", "1024", "768", "-oo", "MAXLEVEL=10", "-oo", "ROOT=" + self.root,
                      "AEROTILE:", str(out))
        warped = gdal.Open(str(out))
        self.assertIn("4326", warped.GetSpatialRef().GetAuthorityCode(None) or "")
        alpha = warped.GetRasterBand(4).ReadAsArray()
        self.assertGreater(int((alpha == 255).sum()), 1024 * 768 // 4)
        self.assertGreater(int((alpha == 0).sum()), 1000)
        # The no-imagery box (lat 43..47, lon 0..4): its middle is transparent.
        transform = warped.GetGeoTransform()
        col = int((2.0 - transform[0]) / transform[1])
        row = int((45.0 - transform[3]) / transform[5])
        self.assertEqual(int(alpha[row, col]), 0)
        col = int((-1.0 - transform[0]) / transform[1])
        self.assertEqual(int(alpha[row, col]), 255)

    def test_4_osgeo_gdal(self):
        script = textwrap.dedent(f"""
            from osgeo import gdal
            gdal.UseExceptions()
            ds = gdal.OpenEx("AEROTILE:", open_options=["ROOT={self.root}", "MAXLEVEL=10",
                                                       "STYLE=aerial-labels", "CACHE=NO"])
            assert ds.RasterXSize == 256 << 10 and ds.RasterCount == 4
            assert ds.GetMetadataItem("STYLE") == "aerial-labels"
            assert "\\u00a9" in ds.GetMetadataItem("COPYRIGHT")
            data = ds.ReadRaster({COLUMNS[0] * 256}, {ROWS[0] * 256}, 1000, 700)
            assert len(data) == 1000 * 700 * 4
            window = ds.GetMetadataItem("ATTRIBUTION", "WINDOW={COLUMNS[0] * 256},"
                                        "{ROWS[0] * 256},1000,700")
            assert window, window
            band = ds.GetRasterBand(4).GetOverview(0)
            assert band.XSize == 256 << 9
            print("read", sum(data[3::4]) > 0)
            """)
        out = self.run_tool("/usr/bin/python3", "-c", script).stdout
        self.assertIn("read True", out)

    @unittest.skipUnless(subprocess.run(["/usr/bin/python3", "-c", "import qgis.core"],
                                        capture_output=True).returncode == 0,
                         "QGIS (python3-qgis) is not installed")
    def test_5_qgis_renders_a_layer(self):
        west, north = mercator(BOX[0], BOX[3])
        east, south = mercator(BOX[2], BOX[1])
        png = self.work / "qgis.png"
        # QGIS 3.22 itself crashes when a layer of any GDAL driver (GTiff too) outlives
        # exitQgis(); a script deletes its layers first, or ends with them alive.
        for keep_layer in (False, True):
            script = textwrap.dedent(f"""
                import sys
                from qgis.core import (QgsApplication, QgsRasterLayer, QgsMapSettings,
                                       QgsMapRendererParallelJob, QgsRectangle,
                                       QgsCoordinateReferenceSystem)
                from qgis.PyQt.QtCore import QSize
                from qgis.PyQt.QtGui import QColor
                app = QgsApplication([], False)
                app.initQgis()
                layer = QgsRasterLayer("{self.name('maxlevel=10', 'cache=NO')}", "tiles", "gdal")
                if not layer.isValid():
                    print("invalid layer", layer.error().summary()); sys.exit(2)
                settings = QgsMapSettings()
                settings.setLayers([layer])
                settings.setDestinationCrs(QgsCoordinateReferenceSystem("EPSG:3857"))
                settings.setExtent(QgsRectangle({west!r}, {south!r}, {east!r}, {north!r}))
                settings.setOutputSize(QSize(512, 384))
                settings.setBackgroundColor(QColor(0, 0, 0, 0))
                job = QgsMapRendererParallelJob(settings)
                job.start()
                job.waitForFinished()
                job.renderedImage().save("{png}", "PNG")
                print("attribution", layer.dataProvider().htmlMetadata().count("Microsoft") > 0)
                if not {keep_layer}:
                    del job, settings, layer
                    app.exitQgis()
                # else: the process ends with the layer (and its dataset) alive.
                """)
            done = self.run_tool("/usr/bin/python3", "-c", script, check=False)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr[-3000:])
            image = gdal.Open(str(png)).ReadAsArray()
            self.assertEqual(image.shape[0], 4)
            alpha = image[3]
            self.assertGreater(int((alpha == 255).sum()), 512 * 384 // 4)
            # The middle of the no-imagery box is transparent; west of it is imagery.
            col = int((mercator(2.0, 0)[0] - west) / (east - west) * 512)
            row = int((north - mercator(0, 45.0)[1]) / (north - south) * 384)
            self.assertEqual(int(alpha[row, col]), 0)
            col = int((mercator(-1.0, 0)[0] - west) / (east - west) * 512)
            self.assertEqual(int(alpha[row, col]), 255)
            self.assertGreater(int(image[:3, row, col].sum()), 0)

    def test_9_key_appears_in_no_output_or_file(self):
        # After the others: everything they said, and every file they left.
        self.run_tool("gdalinfo", "-stats", "-mdd", "all",
                      self.name("maxlevel=4", "cache=" + str(self.work / "tiles")))
        said = "\n".join(self.said)
        self.assertIn("AEROTILE", said)  # CPL_DEBUG=ON: GDAL and the driver spoke
        self.assertNotIn(KEY, said)
        self.assertNotIn(KEY[:16], said)
        files = [p for p in self.work.rglob("*") if p.is_file()]
        self.assertTrue(any("tiles" in p.parts for p in files))
        self.assertFalse([p for p in files if p.name.endswith(".aux.xml")])
        for path in files:
            self.assertNotIn(KEY.encode(), path.read_bytes(), path)
            self.assertNotIn(KEY, str(path))


if __name__ == "__main__":
    unittest.main()
