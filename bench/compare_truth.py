#!/usr/bin/python3
"""How far an orthophoto and surface model made from a sample survey lie from its truth.

    compare_truth.py <survey_dir> <out_prefix>
    compare_truth.py <reference_prefix> <out_prefix> <georef.txt>   (against another orthophoto)

Reads <survey_dir>/truth/{ortho,dsm}.tif and photos.txt, <out_prefix>_ortho.tif and _dsm.tif.
The truth is resampled onto the output's grid; the offset of textured 48 px patches is found by
band-limited cross-correlation, the reference patch following the estimate until it converges
(sub-pixel, unbiased; the "estimator_check_px" line says how well it finds a known shift), each
patch assigned to the flight line of the nearest survey photo. Prints one "key value" line per figure (offsets in output pixels, heights in metres).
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


FREQ = np.fft.fftfreq(PATCH)
WINDOW = np.outer(np.hanning(PATCH), np.hanning(PATCH))
# Cross-power spectrum weighted towards the frequencies both images keep. Full whitening
# (phase correlation) let the fine detail that the photos' resampling blurs away decide, and
# its peak wandered by most of a pixel even on perfect input.
BAND = np.exp(-(FREQ[:, None] ** 2 + FREQ[None, :] ** 2) / (2 * 0.15 ** 2))
ROWS, COLS = np.mgrid[0:PATCH, 0:PATCH].astype(np.float64)


def peak(a, b):
    """Integer-free (dx, dy) of the correlation peak of two equal patches, or None."""
    fa = np.fft.fft2((a - a.mean()) * WINDOW)
    fb = np.fft.fft2((b - b.mean()) * WINDOW)
    r = fa * np.conj(fb) * BAND
    c = np.real(np.fft.ifft2(r))
    y, x = np.unravel_index(np.argmax(c), c.shape)
    y, x = (y if y < PATCH // 2 else y - PATCH), (x if x < PATCH // 2 else x - PATCH)
    if max(abs(x), abs(y)) > PATCH // 2 - 2:
        return None
    # The band-limited surface evaluated between the samples, coarse then fine.
    cy, cx = float(y), float(x)
    for half, step in ((1.0, 0.05), (0.06, 0.004)):
        ys = cy + np.arange(-half, half + 1e-9, step)
        xs = cx + np.arange(-half, half + 1e-9, step)
        s = np.real(np.exp(2j * np.pi * np.outer(ys, FREQ)) @ r @ np.exp(2j * np.pi * np.outer(FREQ, xs)))
        i, j = np.unravel_index(np.argmax(s), s.shape)
        cy, cx = ys[i], xs[j]
    return cx, cy


def bilinear_patch(img, r, c):
    """img sampled on the patch grid whose top-left sample is at row r, column c."""
    y, x = r + ROWS, c + COLS
    y0, x0 = np.floor(y).astype(int), np.floor(x).astype(int)
    if y0.min() < 0 or x0.min() < 0 or y0.max() + 1 >= img.shape[0] or x0.max() + 1 >= img.shape[1]:
        return None
    fy, fx = y - y0, x - x0
    return ((img[y0, x0] * (1 - fx) + img[y0, x0 + 1] * fx) * (1 - fy) +
            (img[y0 + 1, x0] * (1 - fx) + img[y0 + 1, x0 + 1] * fx) * fy)


def shift(a, b, r, c):
    """(dx, dy) that moves b's patch at (r, c) onto a's, or None. The patch of b follows the
    estimate until it stops moving: a window that stays put pulls the peak towards zero."""
    pa = a[r:r + PATCH, c:c + PATCH]
    tx = ty = 0.0
    for _ in range(8):
        pb = bilinear_patch(b, r - ty, c - tx)
        if pb is None:
            return None
        s = peak(pa, pb)
        if s is None:
            return None
        tx, ty = tx + s[0], ty + s[1]
        if max(abs(tx), abs(ty)) > PATCH // 2:
            return None
        if max(abs(s[0]), abs(s[1])) < 0.01:
            break
    return tx, ty


def fourier_shift(img, dx, dy):
    fy, fx = np.fft.fftfreq(img.shape[0])[:, None], np.fft.fftfreq(img.shape[1])[None, :]
    return np.real(np.fft.ifft2(np.fft.fft2(img) * np.exp(-2j * np.pi * (fx * dx + fy * dy))))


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

    # Patches of the reference that carry texture, wholly inside both images' data.
    patches = []
    for r in range(PATCH, a.shape[0] - 2 * PATCH, PATCH):
        for c in range(PATCH, a.shape[1] - 2 * PATCH, PATCH):
            if alpha[r:r + PATCH, c:c + PATCH].min() < 255:
                continue
            if ref_alpha is not None and ref_alpha[r:r + PATCH, c:c + PATCH].min() < 255:
                continue
            if b[r:r + PATCH, c:c + PATCH].std() < 4:
                continue
            patches.append((r, c))

    # The estimator on the reference against itself moved by a known amount: what it reports
    # beyond that shift is its own error.
    known = (0.3, -0.2)
    moved = fourier_shift(b, *known)
    errors = [np.hypot(s[0] - known[0], s[1] - known[1])
              for s in (shift(moved, b, r, c) for r, c in patches[::4]) if s is not None]
    if errors:
        print("estimator_check_px %.3f (median error on a known shift of %.1f, %.1f px)" % (np.median(errors), *known))

    found = []  # dx, dy, line
    for r, c in patches:
        s = shift(a, b, r, c)
        if s is None:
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
    print("offset_p90_px %.3f" % np.percentile(mag, 90))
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
