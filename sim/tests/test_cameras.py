"""Cameras of veskari-sim against a ray cast written here in numpy: every
camera kind, tilted and offset mounts, the shipped worlds, and refusals of
impossible camera declarations."""
import json
import math
import os
import random

import numpy
import pytest

from simclient import REPO, SimProcess

SUN = numpy.array([0.4, 0.3, 0.87]) / numpy.linalg.norm([0.4, 0.3, 0.87])
SKY, GROUND, CYLINDER, BOX = 0, 1, 2, 3


# The independent ray cast -----------------------------------------------------

def euler_matrix(roll, pitch, yaw):
    """Intrinsic Z-Y-X: yaw about z, then pitch about the new y, then roll."""
    cr, sr, cp, sp, cy, sy = (math.cos(roll), math.sin(roll), math.cos(pitch), math.sin(pitch),
                              math.cos(yaw), math.sin(yaw))
    rz = numpy.array([[cy, -sy, 0], [sy, cy, 0], [0, 0, 1]])
    ry = numpy.array([[cp, 0, sp], [0, 1, 0], [-sp, 0, cp]])
    rx = numpy.array([[1, 0, 0], [0, cr, -sr], [0, sr, cr]])
    return rz @ ry @ rx


def obstacles_of(world):
    """(kind, lo, hi, colour, cylinder centre and radius) of every obstacle."""
    out = []
    for o in world.get("obstacles", []):
        colour = o.get("color")
        if o["type"] == "cylinder":
            (cx, cy), r = o["center"], o.get("radius", 0.3)
            z0 = o.get("base", 0.0)
            z1 = z0 + o.get("height", 10.0)
            out.append(dict(kind=CYLINDER, cx=cx, cy=cy, r=r, z0=z0, z1=z1,
                            color=colour or [110, 80, 50]))
        else:
            c, s = numpy.array(o["center"], float), numpy.array(o.get("size", [1, 1, 1]), float)
            out.append(dict(kind=BOX, lo=c - s / 2, hi=c + s / 2, color=colour or [150, 150, 155]))
    return out


def camera_rays(camera, position, heading):
    """Camera origin and one ray per pixel (forward component 1), rows top first."""
    w, h = camera["resolution"]
    f = (w / 2) / math.tan(math.radians(camera.get("fov_deg", 90)) / 2)
    u, v = numpy.meshgrid(numpy.arange(w) + 0.5, numpy.arange(h) + 0.5)
    local = numpy.stack([numpy.ones_like(u), -(u - w / 2) / f, -(v - h / 2) / f], axis=-1).reshape(-1, 3)
    body = euler_matrix(0.0, 0.0, heading)
    mount = euler_matrix(*numpy.radians(camera.get("orientation_deg", [0, 0, 0])))
    origin = numpy.asarray(position, float) + body @ numpy.asarray(camera.get("position", [0.1, 0, 0]), float)
    return origin, local @ (body @ mount).T


def cast(obstacles, origin, rays, reach):
    """Nearest surface along every ray: parameter t (inf for none within
    reach), what was hit (-1 ground, -2 nothing, else obstacle index), the
    outward normal there, and whether another surface is hit at the same t
    (an edge: either may show). Each surface is tried on its own: the side,
    the top and bottom discs of cylinders, the six faces of boxes."""
    n = len(rays)
    best = numpy.full(n, numpy.inf)
    second = numpy.full(n, numpy.inf)
    hit = numpy.full(n, -2)
    normal = numpy.zeros((n, 3))
    ox, oy, oz = origin
    dx, dy, dz = rays[:, 0], rays[:, 1], rays[:, 2]

    def take(t, index, nrm):
        closer = (t > 0) & (t < best)
        numpy.minimum(second, numpy.where((t > 0) & ~closer, t, numpy.inf), out=second)
        second[closer] = best[closer]
        best[closer] = t[closer]
        hit[closer] = index
        normal[closer] = nrm[closer] if nrm.ndim == 2 else nrm

    with numpy.errstate(divide="ignore", invalid="ignore"):
        take(numpy.where(dz < 0, -oz / dz, numpy.inf), -1, numpy.array([0.0, 0.0, 1.0]))
        for i, o in enumerate(obstacles):
            if o["kind"] == CYLINDER:
                px, py = ox - o["cx"], oy - o["cy"]
                a = dx * dx + dy * dy
                b = px * dx + py * dy
                c = px * px + py * py - o["r"] ** 2
                disc = b * b - a * c
                t = (-b - numpy.sqrt(disc)) / a
                z = oz + t * dz
                side = numpy.where((disc >= 0) & (z >= o["z0"]) & (z <= o["z1"]), t, numpy.inf)
                nrm = numpy.stack([px + t * dx, py + t * dy, numpy.zeros(n)], axis=-1)
                nrm /= numpy.linalg.norm(nrm, axis=-1, keepdims=True)
                take(side, i, nrm)
                for zc, looking, up in ((o["z1"], dz < 0, 1.0), (o["z0"], dz > 0, -1.0)):
                    t = (zc - oz) / dz
                    inside = (px + t * dx) ** 2 + (py + t * dy) ** 2 <= o["r"] ** 2
                    take(numpy.where(looking & inside, t, numpy.inf), i, numpy.array([0.0, 0.0, up]))
            else:
                d = (dx, dy, dz)
                for axis in range(3):
                    for plane, facing, sign in ((o["lo"][axis], d[axis] > 0, -1.0),
                                                (o["hi"][axis], d[axis] < 0, 1.0)):
                        t = (plane - origin[axis]) / d[axis]
                        p = origin + t[:, None] * rays
                        within = numpy.ones(n, bool)
                        for other in range(3):
                            if other != axis:
                                within &= (p[:, other] >= o["lo"][other]) & (p[:, other] <= o["hi"][other])
                        nrm = numpy.zeros(3)
                        nrm[axis] = sign
                        take(numpy.where(facing & within, t, numpy.inf), i, nrm)
    beyond = best >= reach
    best[beyond] = numpy.inf
    hit[beyond] = -2
    with numpy.errstate(invalid="ignore"):
        edge = (second - best <= 1e-9 * numpy.maximum(1.0, best)) & ~beyond
    return best, hit, normal, edge


def expected_colour(world, obstacles, origin, rays, t, hit, normal, reach, odd_squares=None):
    rgb = numpy.zeros((len(rays), 3))
    sky = hit == -2
    up = numpy.maximum(0.0, rays[:, 2] / numpy.linalg.norm(rays, axis=1))
    rgb[sky] = numpy.stack([200 - 90 * up, 215 - 60 * up, 235 - 10 * up], axis=-1)[sky]
    base = numpy.zeros((len(rays), 3))
    ground = hit == -1
    p = origin + numpy.where(numpy.isfinite(t), t, 0)[:, None] * rays
    odd = (numpy.floor(p[:, 0] / 2) + numpy.floor(p[:, 1] / 2)) % 2 == 1
    if odd_squares is not None:
        odd ^= odd_squares
    gc = numpy.array(world.get("ground_color", [90, 130, 70]), float)
    base[ground] = gc * numpy.where(odd[ground], 0.85, 1.0)[:, None]
    for i, o in enumerate(obstacles):
        base[hit == i] = o["color"]
    solid = ~sky
    light = 0.45 + 0.55 * numpy.maximum(0.0, normal @ SUN)
    fog = numpy.minimum(1.0, t / reach) ** 2
    shaded = base * (light * (1 - fog))[:, None] + 200.0 * fog[:, None]
    rgb[solid] = shaded[solid]
    return numpy.clip(rgb, 0, 255)


def class_of(obstacles, hit):
    kinds = numpy.array([o["kind"] for o in obstacles] + [SKY, GROUND])
    return kinds[hit]  # -1 picks GROUND, -2 picks SKY


DEFAULT_CAMERAS = [
    {"name": "front_depth", "kind": "depth", "resolution": [64, 48]},
    {"name": "front_rgb", "kind": "color", "resolution": [96, 72]},
]


def check_view(client, world, camera, position, heading):
    """The simulator's picture of one camera equals the ray cast here."""
    width, height, data = client.call("get_image", camera["name"])
    assert [width, height] == camera["resolution"]
    obstacles = obstacles_of(world)
    kind = camera["kind"]
    reach = camera.get("range", 80.0 if kind == "color" else 40.0)
    origin, rays = camera_rays(camera, position, heading)
    t, hit, normal, edge = cast(obstacles, origin, rays, reach)
    assert edge.mean() < 0.01
    if kind == "depth":
        depth = numpy.frombuffer(data, "<f4").astype(float)
        assert len(data) == width * height * 4
        both_inf = numpy.isinf(depth) & numpy.isinf(t)
        with numpy.errstate(invalid="ignore"):
            close = numpy.abs(depth - t) <= 1e-6 * numpy.maximum(1.0, t)
        bad = ~(both_inf | close)
        assert not bad.any(), "%d of %d pixels differ, e.g. %s" % (
            bad.sum(), bad.size, list(zip(depth[bad][:5], t[bad][:5])))
        return t
    if kind == "segmentation":
        seg = numpy.frombuffer(data, numpy.uint8)
        assert len(data) == width * height
        bad = (seg != class_of(obstacles, hit)) & ~edge
        assert not bad.any(), "%d of %d pixels differ" % (bad.sum(), bad.size)
        return seg
    rgb = numpy.frombuffer(data, numpy.uint8).reshape(-1, 3).astype(float)
    assert len(data) == width * height * 3
    want = expected_colour(world, obstacles, origin, rays, t, hit, normal, reach)
    # Colours are truncated to bytes: the two sides may round a hair apart.
    bad = numpy.abs(rgb - numpy.floor(want)).max(axis=1) > 1
    # A ground hit on a line of the 2 m checker may fall on either side.
    p = origin + numpy.where(numpy.isfinite(t), t, 0)[:, None] * rays
    on_line = (hit == -1) & (numpy.abs(p[:, :2] / 2 - numpy.round(p[:, :2] / 2)) < 1e-6 * numpy.maximum(1, t)[:, None]).any(axis=1)
    other = expected_colour(world, obstacles, origin, rays, t, hit, normal, reach, odd_squares=on_line)
    bad &= numpy.abs(rgb - numpy.floor(other)).max(axis=1) > 1
    bad &= ~edge
    assert not bad.any(), "%d of %d pixels differ" % (bad.sum(), bad.size)
    return rgb


# A world made for the cameras ---------------------------------------------------

VIEWPOINTS = [((0.0, 0.0, 2.0), 0.0), ((4.0, 6.0, 3.0), 2.1), ((-9.0, 2.5, 1.2), -2.6),
              ((2.0, -8.0, 7.0), 0.7), ((0.5, 12.0, 2.5), -1.2)]

CAMERAS = [
    {"name": "depth", "kind": "depth", "resolution": [96, 72]},
    {"name": "wide_depth_tilted", "kind": "depth", "resolution": [81, 57], "fov_deg": 135,
     "position": [0.3, -0.2, 0.15], "orientation_deg": [12, 25, -30], "range": 30},
    {"name": "up_depth", "kind": "depth", "resolution": [64, 64], "fov_deg": 100,
     "position": [0.0, 0.1, -0.05], "orientation_deg": [0, -50, 10]},
    {"name": "rgb_tilted", "kind": "color", "resolution": [80, 60], "fov_deg": 75,
     "position": [0.2, 0.15, 0.1], "orientation_deg": [-8, 15, 20]},
    {"name": "seg", "kind": "segmentation", "resolution": [72, 54], "fov_deg": 60},
    {"name": "seg_tilted", "kind": "segmentation", "resolution": [70, 50], "fov_deg": 110,
     "position": [-0.1, 0.0, 0.2], "orientation_deg": [20, -35, 90], "range": 55},
]


def camera_world():
    rng = random.Random(12)
    obstacles = []

    def clear(x, y, reach):
        return all(math.hypot(x - p[0], y - p[1]) > reach + 1.0 for p, _ in VIEWPOINTS)

    while len(obstacles) < 320:
        x, y = rng.uniform(-45, 45), rng.uniform(-45, 45)
        roll = rng.random()
        if roll < 0.65:
            r = rng.uniform(0.15, 0.6)
            # Some float: their underside must show from below.
            base = 0.0 if roll < 0.5 else rng.uniform(2.5, 6.0)
            if clear(x, y, r):
                obstacles.append({"type": "cylinder", "center": [x, y], "radius": r,
                                  "height": rng.uniform(1.0, 14.0), "base": base,
                                  "color": [rng.randrange(256) for _ in range(3)]})
        else:
            size = [rng.uniform(0.5, 6.0), rng.uniform(0.5, 6.0), rng.uniform(0.5, 12.0)]
            z = size[2] / 2 + (0.0 if roll < 0.9 else rng.uniform(3.0, 8.0))
            if clear(x, y, max(size[:2])):
                obstacles.append({"type": "box", "center": [x, y, z], "size": size})
    missions = [{"name": "view%d" % i, "start": list(p), "start_heading": heading,
                 "goal": [p[0] + 1, p[1], p[2]], "time_limit": 10, "goal_tolerance": 0.5}
                for i, (p, heading) in enumerate(VIEWPOINTS)]
    return {"name": "camera_range", "bounds": {"min": [-50, -50, 0], "max": [50, 50, 40]},
            "spawn": [0, 0, 2], "ground_color": [100, 140, 80], "missions": missions,
            "obstacles": obstacles, "cameras": CAMERAS}


# The shipped worlds, seen from places where faults showed: trees and poles at
# 33 to 40 m near the image edge were culled by a square of horizontal
# distance while the depth runs 40 m along the view.
SHIPPED_VIEWS = {
    "forest": [((0.0, 0.0, 2.0), 0.0), ((0.0, -25.0, 2.0), math.atan2(50, 75))],
    "urban_block": [((0.0, 0.0, 3.0), 0.5), ((20.0, 0.0, 3.0), -0.5), ((40.0, -4.0, 3.0), 2.5)],
    "open_field": [((0.0, 0.0, 2.0), 0.0), ((45.0, -3.0, 4.0), -0.6)],
}


def shipped(name):
    with open(os.path.join(REPO, "sim", "worlds", name + ".json")) as f:
        return json.load(f)


def with_views(world, views):
    world = dict(world)
    world["missions"] = [{"name": "view%d" % i, "start": list(p), "start_heading": heading,
                          "goal": [p[0] + 1, p[1], p[2]], "time_limit": 10, "goal_tolerance": 0.5}
                         for i, (p, heading) in enumerate(views)]
    return world


@pytest.fixture(scope="module")
def views(tmp_path_factory):
    """A simulator serving the camera world and copies of the shipped worlds
    whose missions start at the views above."""
    folder = tmp_path_factory.mktemp("worlds")
    worlds = {"camera_range": camera_world()}
    for name, places in SHIPPED_VIEWS.items():
        worlds[name] = with_views(shipped(name), places)
    for name, world in worlds.items():
        (folder / (name + ".json")).write_text(json.dumps(world))
    proc = SimProcess("--worlds", str(folder))
    client = proc.client()
    yield client, worlds
    client.close()
    proc.stop()


def test_declared_cameras_are_listed_in_order(views):
    client, worlds = views
    assert client.call("load_world", "camera_range") is True
    assert client.call("get_camera_names") == [c["name"] for c in CAMERAS]
    assert client.call("load_world", "forest") is True
    assert client.call("get_camera_names") == [c["name"] for c in DEFAULT_CAMERAS]


# Floating cylinders and boxes had no underside: the camera world has them
# above and beside the views.
@pytest.mark.parametrize("camera", CAMERAS, ids=[c["name"] for c in CAMERAS])
def test_every_camera_kind_matches_ray_cast(views, camera):
    client, worlds = views
    client.call("load_world", "camera_range")
    for i, (position, heading) in enumerate(VIEWPOINTS):
        assert client.call("load_mission", "view%d" % i) is True
        check_view(client, worlds["camera_range"], camera, position, heading)


@pytest.mark.parametrize("world,view", [(w, i) for w, v in SHIPPED_VIEWS.items() for i in range(len(v))])
def test_default_cameras_match_ray_cast(views, world, view):
    client, worlds = views
    client.call("load_world", world)
    assert client.call("load_mission", "view%d" % view) is True
    for camera in DEFAULT_CAMERAS:
        check_view(client, worlds[world], camera, *SHIPPED_VIEWS[world][view])


def test_views_show_what_they_are_meant_to(views):
    """Guards the fixture: the views see every class, undersides, and things
    at the edge of the range near the image border."""
    client, worlds = views
    world = worlds["camera_range"]
    client.call("load_world", "camera_range")
    seen, undersides = set(), 0
    for i, (position, heading) in enumerate(VIEWPOINTS):
        client.call("load_mission", "view%d" % i)
        seen |= set(check_view(client, world, CAMERAS[5], position, heading).tolist())
        origin, rays = camera_rays(CAMERAS[0], position, heading)
        _, _, normal, _ = cast(obstacles_of(world), origin, rays, 40.0)
        undersides += int((normal[:, 2] == -1.0).sum())
    assert seen == {SKY, GROUND, CYLINDER, BOX}
    assert undersides > 50
    far_at_edge = 0
    for name, places in SHIPPED_VIEWS.items():
        for position, heading in places:
            origin, rays = camera_rays(DEFAULT_CAMERAS[0], position, heading)
            t, hit, _, _ = cast(obstacles_of(worlds[name]), origin, rays, 40.0)
            horizontal = numpy.hypot(rays[:, 0], rays[:, 1]) * t
            far_at_edge += int(((hit >= 0) & (horizontal > 40.0)).sum())
    assert far_at_edge > 100


# Impossible declarations ------------------------------------------------------------

def depth_camera(**changes):
    camera = {"name": "c", "kind": "depth", "resolution": [64, 48]}
    camera.update(changes)
    return [camera]


BAD_CAMERAS = [
    ("zero-width", depth_camera(resolution=[0, 48]), "camera 'c': resolution width must be from 1 to 4096"),
    ("zero-height", depth_camera(resolution=[64, 0]), "camera 'c': resolution height must be from 1 to 4096"),
    ("huge-side", depth_camera(resolution=[100000, 2]), "resolution width must be from 1 to 4096"),
    ("too-many-pixels", depth_camera(resolution=[4096, 4096]), "exceeds 4194304 pixels"),
    ("fractional-size", depth_camera(resolution=[64.5, 48]), "must be a whole number"),
    ("size-not-pair", depth_camera(resolution=[64]), "'resolution' must be [width, height]"),
    ("fov-zero", depth_camera(fov_deg=0), "'fov_deg' must be more than 0 and less than 180"),
    ("fov-negative", depth_camera(fov_deg=-30), "'fov_deg' must be more than 0 and less than 180"),
    ("fov-180", depth_camera(fov_deg=180), "'fov_deg' must be more than 0 and less than 180"),
    ("fov-text", depth_camera(fov_deg="wide"), "'fov_deg' must be a number"),
    ("range-zero", depth_camera(range=0), "'range' must be more than 0"),
    ("unknown-kind", depth_camera(kind="thermal"), "unknown kind 'thermal'"),
    ("no-kind", [{"name": "c", "resolution": [64, 48]}], "'kind' must be"),
    ("misspelt-key", depth_camera(fov=60), "unknown key 'fov'"),
    ("bad-mount", depth_camera(orientation_deg=[0, 10]), "'orientation_deg' must be an array of 3"),
    ("no-name", [{"kind": "depth", "resolution": [64, 48]}], "camera 1: needs a non-empty 'name'"),
    ("duplicate-name", depth_camera() + depth_camera(kind="color"), "camera 'c': is declared twice"),
    ("not-a-list", {"name": "c"}, "'cameras' must be an array"),
    ("too-many", [dict(depth_camera()[0], name="c%d" % i) for i in range(17)], "at most 16 cameras"),
]


@pytest.fixture(scope="module")
def refusals(tmp_path_factory):
    """One simulator over a folder of one good world and one world file per
    impossible declaration: what it serves, and what it said."""
    folder = tmp_path_factory.mktemp("bad_worlds")
    base = {"bounds": {"min": [-10, -10, 0], "max": [10, 10, 10]},
            "missions": [{"name": "m", "start": [0, 0, 2], "goal": [5, 0, 2]}]}
    (folder / "good.json").write_text(json.dumps(dict(base, name="good", cameras=depth_camera())))
    for case, cameras, _ in BAD_CAMERAS:
        (folder / (case + ".json")).write_text(json.dumps(dict(base, name=case, cameras=cameras)))
    proc = SimProcess("--worlds", str(folder))
    client = proc.client()
    served = client.call("get_available_worlds")
    assert client.call("load_world", "good") is True
    assert client.call("get_camera_names") == ["c"]
    assert len(client.call("get_image", "c")[2]) == 64 * 48 * 4
    client.close()
    proc.proc.terminate()
    _, errors = proc.proc.communicate(timeout=10)
    assert proc.proc.returncode == 0
    return folder, served, errors.splitlines()


@pytest.mark.parametrize("case,cameras,message", BAD_CAMERAS, ids=[c[0] for c in BAD_CAMERAS])
def test_impossible_camera_refuses_world_naming_file(refusals, case, cameras, message):
    folder, served, errors = refusals
    assert served == ["good"]
    path = str(folder / (case + ".json"))
    assert any(path in line and message in line for line in errors), errors
