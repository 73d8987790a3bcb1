#!/usr/bin/python3
"""How far a reconstruction's photos lie from a sample survey's true poses.

    compare_poses.py <survey_dir> <model_dir>

Reads <survey_dir>/model/images.txt (the truth) and <model_dir>/images.txt (text models). Splits the
error of the camera centres into what one similarity explains (the datum: shift, scale, rotation,
which noisy GPS leaves) and what is left after it (the block's shape), and gives the error where
each photo's optical axis meets the ground, in native pixels, and per flight line the mean rotation
error (tilts about x and y, yaw about z, millidegrees) and centre error (cm). One "key value" line per figure.
"""
import sys

import numpy as np


def rotation(q):
    w, x, y, z = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def read_images(path):
    """name -> (R, C) of a COLMAP text images.txt."""
    rows = [l for l in open(path) if not l.startswith("#")]
    out = {}
    for i in range(0, len(rows), 2):
        f = rows[i].split()
        R = rotation([float(v) for v in f[1:5]])
        t = np.array([float(v) for v in f[5:8]])
        out[f[9]] = (R, -R.T @ t)
    return out


def focal(path):
    for line in open(path):
        if not line.startswith("#") and line.strip():
            return float(line.split()[4])
    return 1.0


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    survey, model = sys.argv[1], sys.argv[2]
    truth = read_images(survey + "/model/images.txt")
    ours = read_images(model + "/images.txt")
    names = sorted(n for n in ours if n in truth)
    if len(names) < 3:
        sys.exit("fewer than 3 photos in common")
    f = focal(survey + "/model/cameras.txt")
    A = np.array([ours[n][1] for n in names])
    B = np.array([truth[n][1] for n in names])
    print("photos %d" % len(names))
    print("centre_rms_m %.3f %.3f %.3f" % tuple(np.sqrt(((A - B) ** 2).mean(0))))
    a, b = A - A.mean(0), B - B.mean(0)
    U, S, Vt = np.linalg.svd(b.T @ a)
    D = np.eye(3)
    D[2, 2] = np.sign(np.linalg.det(U @ Vt))
    R = U @ D @ Vt
    s = np.trace(np.diag(S) @ D) / (a ** 2).sum()
    w = np.degrees([R[2, 1] - R[1, 2], R[0, 2] - R[2, 0], R[1, 0] - R[0, 1]]) / 2
    print("datum_shift_m %.3f %.3f %.3f" % tuple(B.mean(0) - A.mean(0)))
    print("datum_scale %.5f" % s)
    print("datum_rotation_deg %.3f %.3f %.3f" % tuple(w))  # tilts about x and y, yaw about z
    left = b - s * (R @ a.T).T
    print("shape_rms_m %.3f %.3f %.3f" % tuple(np.sqrt((left ** 2).mean(0))))
    # Where the optical axis meets the ground (the true points' median height).
    zs = [float(l.split()[3]) for l in open(survey + "/model/points3D.txt") if not l.startswith("#")]
    ground = float(np.median(zs))
    hits = []
    for n in names:
        (Ro, Co), (Rt, Ct) = ours[n], truth[n]

        def hit(Rm, C):
            d = Rm.T @ np.array([0.0, 0.0, 1.0])
            return (C + (ground - C[2]) / d[2] * d)[:2]

        gsd = (Ct[2] - ground) / f
        hits.append((hit(Ro, Co) - hit(Rt, Ct)) / gsd)
    hits = np.array(hits)
    print("axis_ground_rms_px %.3f %.3f" % tuple(np.sqrt((hits ** 2).mean(0))))
    # Per flight line: the mean rotation error (world frame: tilts about x and y, yaw about z)
    # and centre error, which a line's common offset in the orthophoto comes from.
    line_of = {}
    try:
        rows = [l.split() for l in open(survey + "/truth/photos.txt") if not l.startswith("#")]
        rows = [r for r in rows if r[1] == "survey"]
        k = 0
        for i, r in enumerate(rows):
            if i and abs((float(r[8]) - float(rows[i - 1][8]) + 180) % 360 - 180) > 90:
                k += 1
            line_of[r[0]] = k
    except OSError:
        return
    for k in sorted(set(line_of.values())):
        sel = [n for n in names if line_of.get(n) == k]
        if not sel:
            continue
        w = []
        for n in sel:
            D = truth[n][0].T @ ours[n][0]
            w.append(np.degrees([D[2, 1] - D[1, 2], D[0, 2] - D[2, 0], D[1, 0] - D[0, 1]]) / 2 * 1000)
        dc = np.array([ours[n][1] - truth[n][1] for n in sel]) * 100
        print("line %d rotation_mdeg %.1f %.1f %.1f centre_cm %.2f %.2f %.2f photos %d" %
              (k, *np.mean(w, 0), *dc.mean(0), len(sel)))


if __name__ == "__main__":
    main()
