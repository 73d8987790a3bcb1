#!/usr/bin/python3
"""How far an orthophoto and surface model made from a sample survey lie from its truth.

    compare_truth.py <survey_dir> <out_prefix>
    compare_truth.py <reference_prefix> <out_prefix> <georef.txt>   (against another orthophoto)

Reads <survey_dir>/truth/{ortho,dsm}.tif and photos.txt, <out_prefix>_ortho.tif and _dsm.tif.
The truth is resampled onto the output's grid; the offset of textured 48 px patches is found by
phase correlation (sub-pixel), each patch assigned to the flight line of the nearest survey
photo. Prints one "key value" line per figure (offsets in output pixels, heights in metres).
"""
import sys

import numpy as np
from osgeo import gdal

gdal.UseExceptions()
PATCH = 48


def warp_to(src, like, resample):
    gt = like.GetGeoTransform()
    w, h = like.RasterXSize, like.RasterYSize
    return gdal.Warp("", src, format="MEM", outputBounds=(gt[0], gt[3] + gt[5] * h, gt[0] + gt[1] * w, gt[3]),
                     width=w, height=h, resampleAlg=resample)


def grey(ds):
    rgb = np.stack([ds.GetRasterBand(i + 1).ReadAsArray().astype(np.float64) for i in range(3)])
    return rgb.mean(axis=0)


def shift(a, b):
    """Sub-pixel (dx, dy) that moves b onto a, and the correlation peak."""
    win = np.outer(np.hanning(PATCH), np.hanning(PATCH))
    fa = np.fft.fft2((a - a.mean()) * win)
    fb = np.fft.fft2((b - b.mean()) * win)
    r = fa * np.conj(fb)
    r /= np.abs(r) + 1e-12
    c = np.fft.fftshift(np.real(np.fft.ifft2(r)))
    y, x = np.unravel_index(np.argmax(c), c.shape)
    if not (1 <= x < PATCH - 1 and 1 <= y < PATCH - 1):
        return None

    def sub(m, z, p):
        d = m - 2 * z + p
        return 0.0 if d == 0 else 0.5 * (m - p) / d

    dx = x - PATCH // 2 + sub(c[y, x - 1], c[y, x], c[y, x + 1])
    dy = y - PATCH // 2 + sub(c[y - 1, x], c[y, x], c[y + 1, x])
    return dx, dy, c[y, x]


def survey_lines(photos_path):
    """(x, y, line) of every survey photo: a new line where the heading turns."""
    rows = []
    for line in open(photos_path):
        if line.startswith("#"):
            continue
        f = line.split()
        if f[1] == "survey":
            rows.append((float(f[2]), float(f[3]), float(f[8])))
    out, k = [], 0
    for i, (x, y, yaw) in enumerate(rows):
        if i and abs((yaw - rows[i - 1][2] + 180) % 360 - 180) > 90:
            k += 1
        out.append((x, y, k, yaw))
    return out


def main():
    survey, prefix = sys.argv[1], sys.argv[2]
    # Against another run's output instead of a sample's truth: <ref_prefix> <out_prefix> <georef.txt>.
    reference = len(sys.argv) > 3
    truth_ortho = survey + ("_ortho.tif" if reference else "/truth/ortho.tif")
    truth_dsm = survey + ("_dsm.tif" if reference else "/truth/dsm.tif")
    ortho = gdal.Open(prefix + "_ortho.tif")
    tsrc = gdal.Open(truth_ortho)
    truth = warp_to(tsrc, ortho, "bilinear")
    a, b = grey(ortho), grey(truth)
    alpha = ortho.GetRasterBand(4).ReadAsArray()
    gt = ortho.GetGeoTransform()
    georef = dict(l.split() for l in open(sys.argv[3] if reference else survey + "/georef.txt"))
    ox, oy = float(georef["ox"]), float(georef["oy"])
    photos = [(0.0, 0.0, 0, 0.0)] if reference else survey_lines(survey + "/truth/photos.txt")
    ref_alpha = truth.GetRasterBand(4).ReadAsArray() if reference else None
    px = np.array([p[0] for p in photos]); py = np.array([p[1] for p in photos])

    found = []  # dx, dy, line
    for r in range(0, a.shape[0] - PATCH, PATCH):
        for c in range(0, a.shape[1] - PATCH, PATCH):
            if alpha[r:r + PATCH, c:c + PATCH].min() < 255:
                continue
            if ref_alpha is not None and ref_alpha[r:r + PATCH, c:c + PATCH].min() < 255:
                continue
            pa, pb = a[r:r + PATCH, c:c + PATCH], b[r:r + PATCH, c:c + PATCH]
            if pb.std() < 4:
                continue
            s = shift(pa, pb)
            if s is None or s[2] < 0.2:
                continue
            x = gt[0] + (c + PATCH / 2) * gt[1] - ox
            y = gt[3] + (r + PATCH / 2) * gt[5] - oy
            line = photos[int(np.argmin((px - x) ** 2 + (py - y) ** 2))][2]
            found.append((s[0], s[1], line))
    if not found:
        print("patches 0")
        return 1
    d = np.array(found)
    mag = np.hypot(d[:, 0], d[:, 1])
    print("patches %d" % len(d))
    print("offset_median_px %.3f" % np.median(mag))
    print("offset_mean_px %.3f %.3f" % (np.median(d[:, 0]), np.median(d[:, 1])))
    means = {}
    for k in sorted(set(d[:, 2].astype(int))):
        sel = d[:, 2] == k
        if sel.sum() < 5:
            continue
        means[k] = (np.median(d[sel, 0]), np.median(d[sel, 1]))
        print("line %d offset_median_px %.3f vector %.3f %.3f patches %d" %
              (k, np.median(mag[sel]), means[k][0], means[k][1], sel.sum()))
    keys = list(means)
    spread = max((np.hypot(means[i][0] - means[j][0], means[i][1] - means[j][1])
                  for i in keys for j in keys), default=0.0)
    print("line_spread_px %.3f" % spread)

    dsm = gdal.Open(prefix + "_dsm.tif")
    tsrc = gdal.Open(truth_dsm)
    twarp = warp_to(tsrc, dsm, "near")
    tdsm = twarp.GetRasterBand(1).ReadAsArray()
    h = dsm.GetRasterBand(1).ReadAsArray()
    ok = (h != -9999) & (tdsm != -9999)
    print("dsm_median_abs_m %.3f" % np.median(np.abs(h[ok] - tdsm[ok])))
    print("dsm_median_m %.3f" % np.median(h[ok] - tdsm[ok]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
