#!/usr/bin/python3
"""A text model that mixes a reconstruction with a sample survey's truth, to tell which error
moves the orthophoto.

    mix_model.py <model_dir> <survey_dir> <out_dir> [poses=model|truth] [camera=model|truth]
                 [yaw=keep|truth] [tilt=keep|truth] [centres=keep|truth] [rotations=keep|truth]
                 [aspect=keep|truth] [distortion=keep|truth]

Starts from <model_dir> (cameras.txt, images.txt; points3D.txt linked, so ortho builds the same
surface model) and takes from <survey_dir>/model what is asked: every pose or every camera,
or only the centres, the rotations, their yaw or tilt about the true ones, the aspect fy / fx, or k1, k2, p1, p2.
"""
import os
import sys

import numpy as np


def quat_to_rot(q):
    w, x, y, z = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def rot_to_quat(R):
    w = np.sqrt(max(0.0, 1 + R[0, 0] + R[1, 1] + R[2, 2])) / 2
    if w > 1e-6:
        return np.array([w, (R[2, 1] - R[1, 2]) / (4 * w), (R[0, 2] - R[2, 0]) / (4 * w), (R[1, 0] - R[0, 1]) / (4 * w)])
    i = int(np.argmax(np.diag(R)))
    j, k = (i + 1) % 3, (i + 2) % 3
    v = np.zeros(3)
    v[i] = np.sqrt(max(0.0, 1 + R[i, i] - R[j, j] - R[k, k])) / 2
    v[j] = (R[j, i] + R[i, j]) / (4 * v[i])
    v[k] = (R[k, i] + R[i, k]) / (4 * v[i])
    return np.array([(R[k, j] - R[j, k]) / (4 * v[i]), *v])


def rot_z(a):
    c, s = np.cos(a), np.sin(a)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def read_images(path):
    """[(header fields, points line)] and name -> (R, C) of a text images.txt."""
    rows = [l for l in open(path) if not l.startswith("#")]
    entries, poses = [], {}
    for i in range(0, len(rows), 2):
        f = rows[i].split()
        entries.append((f, rows[i + 1] if i + 1 < len(rows) else "\n"))
        R = quat_to_rot([float(v) for v in f[1:5]])
        poses[f[9]] = (R, -R.T @ np.array([float(v) for v in f[5:8]]))
    return entries, poses


def read_camera(path):
    for line in open(path):
        if not line.startswith("#") and line.strip():
            return line.split()
    sys.exit("no camera in " + path)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    model, survey, out = sys.argv[1:4]
    opts = dict(a.split("=", 1) for a in sys.argv[4:])
    os.makedirs(out, exist_ok=True)
    entries, ours = read_images(model + "/images.txt")
    _, truth = read_images(survey + "/model/images.txt")

    cam = read_camera(model + "/cameras.txt")
    true_cam = read_camera(survey + "/model/cameras.txt")
    if opts.get("camera") == "truth":
        cam = true_cam
    if opts.get("aspect") == "truth":
        cam[5] = repr(float(cam[4]) * float(true_cam[5]) / float(true_cam[4]))
    if opts.get("distortion") == "truth":
        cam[8:12] = true_cam[8:12]
    with open(out + "/cameras.txt", "w") as f:
        f.write(" ".join(cam) + "\n")

    with open(out + "/images.txt", "w") as f:
        for fields, points in entries:
            name = fields[9]
            R, C = ours[name]
            if name in truth:
                Rt, Ct = truth[name]
                if opts.get("poses") == "truth":
                    R, C = Rt, Ct
                # The error as a world-frame rotation: R = Rt @ D; yaw is D's turn about z.
                D = Rt.T @ R
                w = np.array([D[2, 1] - D[1, 2], D[0, 2] - D[2, 0], D[1, 0] - D[0, 1]]) / 2
                if opts.get("yaw") == "truth":
                    R = R @ rot_z(-w[2])
                if opts.get("tilt") == "truth":
                    R = Rt @ rot_z(w[2]) if opts.get("yaw") != "truth" else Rt
                if opts.get("centres") == "truth":
                    C = Ct
                if opts.get("rotations") == "truth":
                    R = Rt
            q = rot_to_quat(R)
            t = -R @ C
            f.write(" ".join([fields[0], *("%.17g" % v for v in q), *("%.17g" % v for v in t), *fields[8:]]) + "\n")
            f.write(points)
    dst = out + "/points3D.txt"
    if os.path.lexists(dst):
        os.remove(dst)
    os.symlink(os.path.abspath(model + "/points3D.txt"), dst)


if __name__ == "__main__":
    main()
