"""What both examples need: finding the built module, and a picture's bytes."""

import glob
import os
import sys

import numpy

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))
import build_tree  # noqa: E402


def import_veskari(module_dir):
    """Imports veskari from module_dir, else from the build tree
    (tools/build_tree.py), else from wherever the interpreter finds an
    installed copy."""
    d = module_dir or build_tree.module_dir()
    if glob.glob(os.path.join(d, "veskari*.so")):
        sys.path.insert(0, os.path.abspath(d))
    import veskari
    return veskari


def image_bytes(image):
    """The picture's bytes as a numpy uint8 array, without a copy (an
    ImageResult offers the buffer protocol)."""
    return numpy.frombuffer(image, dtype=numpy.uint8)
