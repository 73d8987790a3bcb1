#!/usr/bin/python3
"""Writes a small ONNX model with input "lr" [1, 4, 128, 128] for superres tests and benchmarks.

usage: make_onnx_model.py KIND OUT.onnx
  resize   nearest-neighbour 4x enlargement to "sr" [1, 4, 512, 512] (exactly predictable)
  half     2x enlargement: "sr" has the wrong shape [1, 4, 256, 256]
  double   4x enlargement cast to double: "sr" has the wrong element type
  noname   4x enlargement whose input is called "x" instead of "lr"
  conv     a small convolutional network (4 -> 32 -> 64 channels, depth-to-space by 4)
  deep     a heavier one for benchmarks: 32 convolutions of 64 channels, the depth of a
           small residual super-resolution network
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def resize(scale, inp="lr", out="sr"):
    scales = numpy_helper.from_array(np.array([1, 1, scale, scale], np.float32), "scales")
    node = helper.make_node("Resize", [inp, "", "scales"], [out], mode="nearest",
                            coordinate_transformation_mode="asymmetric", nearest_mode="floor")
    return [node], [scales]


def conv_net(widths):
    rng = np.random.default_rng(1)
    inits, nodes = [], []
    prev, channels = "lr", 4
    for i, width in enumerate(widths):
        w = rng.normal(0, (2.0 / (9 * channels)) ** 0.5, (width, channels, 3, 3)).astype(np.float32)
        b = np.zeros(width, np.float32)
        inits += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(b, f"b{i}")]
        nodes.append(helper.make_node("Conv", [prev, f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"]))
        prev, channels = f"r{i}", width
    nodes.append(helper.make_node("DepthToSpace", [prev], ["sr"], blocksize=4, mode="CRD"))
    return nodes, inits


def main():
    kind, path = sys.argv[1], sys.argv[2]
    in_name, out_type, size = "lr", TensorProto.FLOAT, 512
    if kind == "resize":
        nodes, inits = resize(4)
    elif kind == "half":
        nodes, inits = resize(2)
        size = 256
    elif kind == "double":
        nodes, inits = resize(4, out="big")
        nodes.append(helper.make_node("Cast", ["big"], ["sr"], to=TensorProto.DOUBLE))
        out_type = TensorProto.DOUBLE
    elif kind == "noname":
        in_name = "x"
        nodes, inits = resize(4, inp="x")
    elif kind == "conv":
        nodes, inits = conv_net([32, 64])
    elif kind == "deep":
        nodes, inits = conv_net([64] * 32)
    else:
        sys.exit("unknown kind " + kind)
    graph = helper.make_graph(
        nodes, kind,
        [helper.make_tensor_value_info(in_name, TensorProto.FLOAT, [1, 4, 128, 128])],
        [helper.make_tensor_value_info("sr", out_type, [1, 4, size, size])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


main()
