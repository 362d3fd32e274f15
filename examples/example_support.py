"""What both examples need: finding the built module, and a picture's bytes."""

import glob
import os
import sys

import numpy

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def import_veskari(module_dir):
    """Imports veskari from module_dir, else from the build tree, else from
    wherever the interpreter finds an installed copy."""
    candidates = [module_dir] if module_dir else [
        os.path.join(REPO, os.environ.get("VESKARI_BUILD_DIR", "build"), "python"),
        os.path.join(REPO, "build", "python")]
    for d in candidates:
        if d and glob.glob(os.path.join(d, "veskari*.so")):
            sys.path.insert(0, os.path.abspath(d))
            break
    import veskari
    return veskari


def image_bytes(image):
    """The picture's bytes as a numpy uint8 array, without a copy (an
    ImageResult offers the buffer protocol)."""
    return numpy.frombuffer(image, dtype=numpy.uint8)
