#include "render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vsim {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Points closer than this to the image plane through the camera count as
// behind it when an obstacle's outline is projected.
constexpr double kNear = 1e-9;

// The camera and the rays of its pixels: pixel (u, v) looks along
// fwd + a[u] * left + b[v] * up, whose forward component is 1, so a hit's ray
// parameter is its planar depth.
struct View {
    int W = 0, H = 0;
    double f = 1, range = 0;
    Vec3 o, fwd, left, up;
    std::vector<double> a, b;
    std::vector<Vec3> row;  // fwd + b[v] * up

    void set(const CameraSpec& cam, const CameraPose& pose) {
        W = static_cast<int>(cam.width);
        H = static_cast<int>(cam.height);
        f = (W / 2.0) / std::tan(cam.hfov / 2);
        range = cam.range;
        o = pose.position;
        fwd = pose.rotation.col(0);
        left = pose.rotation.col(1);
        up = pose.rotation.col(2);
        a.resize(static_cast<std::size_t>(W));
        b.resize(static_cast<std::size_t>(H));
        row.resize(static_cast<std::size_t>(H));
        for (int u = 0; u < W; ++u) a[u] = -((u + 0.5) - W / 2.0) / f;
        for (int v = 0; v < H; ++v) {
            b[v] = -((v + 0.5) - H / 2.0) / f;
            row[v] = fwd + b[v] * up;
        }
    }
    Vec3 ray(int u, int v) const { return row[v] + a[u] * left; }
};

// Per-pixel results: planar depth (+inf for nothing), and for colour and
// segmentation what was hit (0 nothing, 1 ground, 2 + obstacle index).
struct Buffers {
    std::vector<float> t;
    std::vector<std::uint32_t> id;
    // An obstacle in view: rows v0 to v1, and from spans[first] on, the first
    // and last pixel of each of those rows that its outline may cover.
    struct Candidate {
        double znear;
        std::uint32_t index;
        int v0, v1;
        std::size_t first;
    };
    std::vector<Candidate> candidates;
    std::vector<int> spans;
    std::vector<double> row_hits;  // one row's hits of one obstacle
    std::vector<double> lo, hi;
};

struct Point {
    double x, y;
};

int to_pixel(double x, int lo, int hi) {
    if (!(x > lo)) return lo;  // also NaN
    if (x > hi) return hi;
    return static_cast<int>(x);
}

double cross(const Point& o, const Point& a, const Point& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Convex hull, counter-clockwise, of at most 20 points (monotone chain).
int hull(Point* p, int n, Point* h) {
    std::sort(p, p + n,
              [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    if (n < 3) {
        std::copy(p, p + n, h);
        return n;
    }
    int k = 0;
    for (int i = 0; i < n; ++i) {
        while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
        h[k++] = p[i];
    }
    for (int i = n - 2, lower = k + 1; i >= 0; --i) {
        while (k >= lower && cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
        h[k++] = p[i];
    }
    return k - 1;
}

// Finds the pixels whose centre rays may meet the box [lo, hi] in front of
// the camera: the outline of the box on the screen, row by row, and the
// smallest planar depth of the box. False when the box is behind the camera,
// past the range, or off screen.
bool project(const View& w, const Vec3& lo, const Vec3& hi, Buffers& buf, Buffers::Candidate& c) {
    Vec3 p[8];
    double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
    for (int k = 0; k < 8; ++k) {
        Vec3 corner((k & 1) ? hi.x() : lo.x(), (k & 2) ? hi.y() : lo.y(), (k & 4) ? hi.z() : lo.z());
        Vec3 r = corner - w.o;
        p[k] = Vec3(r.dot(w.fwd), r.dot(w.left), r.dot(w.up));
        xmin = std::min(xmin, p[k].x());
        xmax = std::max(xmax, p[k].x());
    }
    if (!(xmax > kNear) || xmin > w.range) return false;
    Point pts[20];
    int n = 0;
    auto add = [&](const Vec3& q) {
        pts[n++] = {w.W / 2.0 - w.f * q.y() / q.x(), w.H / 2.0 - w.f * q.z() / q.x()};
    };
    for (int k = 0; k < 8; ++k)
        if (p[k].x() > kNear) add(p[k]);
    if (xmin <= kNear) {
        // The box straddles the camera plane: its outline there comes from
        // the edges that cross it.
        for (int k = 0; k < 8; ++k) {
            for (int bit = 1; bit < 8; bit <<= 1) {
                if (k & bit) continue;
                const Vec3 &pa = p[k], &pb = p[k | bit];
                if ((pa.x() > kNear) == (pb.x() > kNear)) continue;
                double s = (kNear - pa.x()) / (pb.x() - pa.x());
                Vec3 q = pa + s * (pb - pa);
                q.x() = kNear;
                add(q);
            }
        }
    }
    double umin = pts[0].x, umax = umin, vmin = pts[0].y, vmax = vmin;
    for (int i = 1; i < n; ++i) {
        umin = std::min(umin, pts[i].x);
        umax = std::max(umax, pts[i].x);
        vmin = std::min(vmin, pts[i].y);
        vmax = std::max(vmax, pts[i].y);
    }
    if (umax < -1 || umin > w.W + 1 || vmax < -1 || vmin > w.H + 1) return false;
    // Pixel (u, v) has its centre at (u + 0.5, v + 0.5). The rows whose
    // centre line crosses the outline, plus the rows holding a corner of it
    // (which also catches outlines thinner than a row).
    c.v0 = to_pixel(std::ceil(vmin - 0.5) - 1, 0, w.H - 1);
    c.v1 = to_pixel(std::floor(vmax - 0.5) + 1, 0, w.H - 1);
    const int rows = c.v1 - c.v0 + 1;
    buf.lo.assign(static_cast<std::size_t>(rows), std::numeric_limits<double>::infinity());
    buf.hi.assign(static_cast<std::size_t>(rows), -std::numeric_limits<double>::infinity());
    Point h[21];
    const int m = hull(pts, n, h);
    auto widen = [&](int v, double x) {
        if (v < c.v0 || v > c.v1) return;
        buf.lo[v - c.v0] = std::min(buf.lo[v - c.v0], x);
        buf.hi[v - c.v0] = std::max(buf.hi[v - c.v0], x);
    };
    for (int i = 0; i < m; ++i) {
        const Point& a = h[i];
        widen(to_pixel(std::floor(a.y), c.v0 - 1, c.v1 + 1), a.x);
        if (m < 2) break;
        const Point& b = h[(i + 1) % m];
        if (a.y == b.y) continue;
        const double slope = (b.x - a.x) / (b.y - a.y);
        const int r0 = to_pixel(std::ceil(std::min(a.y, b.y) - 0.5), c.v0, c.v1 + 1);
        const int r1 = to_pixel(std::floor(std::max(a.y, b.y) - 0.5), c.v0 - 1, c.v1);
        for (int v = r0; v <= r1; ++v) widen(v, a.x + ((v + 0.5) - a.y) * slope);
    }
    // One pixel of margin absorbs the rounding of the projection.
    c.first = buf.spans.size();
    bool any = false;
    for (int r = 0; r < rows; ++r) {
        int u0 = w.W, u1 = -1;
        if (buf.lo[r] <= buf.hi[r]) {
            u0 = to_pixel(std::ceil(buf.lo[r] - 0.5) - 1, 0, w.W);
            u1 = to_pixel(std::floor(buf.hi[r] - 0.5) + 1, -1, w.W - 1);
        }
        any |= u0 <= u1;
        buf.spans.push_back(u0);
        buf.spans.push_back(u1);
    }
    if (!any) {
        buf.spans.resize(c.first);
        return false;
    }
    c.znear = std::max(0.0, xmin);
    return true;
}

// Takes an obstacle's hits on one row's span where they are nearer than
// what the pixel saw so far, and within range.
template <bool kIds>
void keep_nearer(const View& w, const Buffers::Candidate& c, int v, const int* span, const double* hit,
                 Buffers& buf) {
    const std::size_t base = static_cast<std::size_t>(v) * w.W;
    float* t = buf.t.data() + base;
    for (int u = span[0]; u <= span[1]; ++u) {
        const double cur = t[u];
        const double tmax = cur < w.range ? cur : w.range;
        if (hit[u] < tmax) {
            t[u] = static_cast<float>(hit[u]);
            if (kIds) buf.id[base + u] = c.index + 2;
        }
    }
}

template <bool kIds>
void draw_cylinder(const View& w, const Obstacle& ob, const Buffers::Candidate& c, Buffers& buf) {
    const double ox = w.o.x() - ob.center.x(), oy = w.o.y() - ob.center.y();
    const double cc = ox * ox + oy * oy - ob.radius * ob.radius;
    const double z0 = ob.z0 - w.o.z(), z1 = ob.z1 - w.o.z();
    const float znear = static_cast<float>(c.znear);
    const double lx = w.left.x(), ly = w.left.y(), lz = w.left.z();
    const int* span = &buf.spans[c.first];
    for (int v = c.v0; v <= c.v1; ++v, span += 2) {
        const Vec3& r = w.row[v];
        const std::size_t base = static_cast<std::size_t>(v) * w.W;
        for (int u = span[0]; u <= span[1]; ++u) {
            const std::size_t px = base + u;
            const float cur = buf.t[px];
            if (cur < znear) continue;  // something nearer than all of it
            const double tmax = cur < w.range ? cur : w.range;
            const double au = w.a[u];
            int face;
            const double th = cylinder_entry(ox, oy, cc, z0, z1, r.x() + au * lx, r.y() + au * ly,
                                             r.z() + au * lz, tmax, &face);
            if (th < tmax) {
                buf.t[px] = static_cast<float>(th);
                if (kIds) buf.id[px] = c.index + 2;
            }
        }
    }
}

// Boxes by inverse depth. Along axis k a ray meets the plane at distance P
// (from the camera) at t = P / d_k, so 1 / t = d_k * (1 / P) costs no
// division. The ray enters at the largest t among the near planes of the
// axes whose slab the camera is outside of, and leaves at the smallest t
// among the far planes; it hits when it enters ahead of the camera before it
// leaves. One division per pixel, for the depth of a hit.
template <bool kIds>
void draw_box(const View& w, const Obstacle& ob, const Buffers::Candidate& c, Buffers& buf) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    double near[3], far1[3], far2[3];
    bool outside[3];
    int n_outside = 0;
    for (int k = 0; k < 3; ++k) {
        const double lo = ob.center[k] - ob.half[k] - w.o[k], hi = ob.center[k] + ob.half[k] - w.o[k];
        outside[k] = lo > 0 || hi < 0;
        n_outside += outside[k];
        if (lo > 0) {
            near[k] = 1.0 / lo;
            far1[k] = far2[k] = 1.0 / hi;
        } else if (hi < 0) {
            near[k] = 1.0 / hi;
            far1[k] = far2[k] = 1.0 / lo;
        } else {
            // Between the planes: left through whichever the ray heads for.
            near[k] = 0.0;
            far1[k] = 1.0 / hi;
            far2[k] = 1.0 / lo;
        }
    }
    if (n_outside == 0) return;  // a camera inside sees nothing of it
    const double lx = w.left.x(), ly = w.left.y(), lz = w.left.z();
    const double* a = w.a.data();
    double* hit = buf.row_hits.data();
    const int* span = &buf.spans[c.first];
    for (int v = c.v0; v <= c.v1; ++v, span += 2) {
        const double rx = w.row[v].x(), ry = w.row[v].y(), rz = w.row[v].z();
        // The whole span first, on vectors.
        for (int u = span[0]; u <= span[1]; ++u) {
            const double d[3] = {rx + a[u] * lx, ry + a[u] * ly, rz + a[u] * lz};
            double enter = inf, leave = 0.0;  // inverse depths
            for (int k = 0; k < 3; ++k) {
                const double n = outside[k] ? d[k] * near[k] : inf;
                const double f1 = d[k] * far1[k], f2 = d[k] * far2[k];
                const double f = f1 > f2 ? f1 : f2;
                enter = n < enter ? n : enter;
                leave = f > leave ? f : leave;
            }
            hit[u] = (enter > 0) & (enter >= leave) ? 1.0 / enter : inf;
        }
        keep_nearer<kIds>(w, c, v, span, hit, buf);
    }
}

// Nearest surface along every pixel's ray: the ground plane z = 0, then the
// obstacles front to back, each only over the pixels its outline covers.
template <bool kIds>
void trace(const Scene& scene, const View& w, Buffers& buf) {
    const std::size_t N = static_cast<std::size_t>(w.W) * w.H;
    buf.t.resize(N);
    if (kIds) buf.id.resize(N);
    buf.row_hits.resize(static_cast<std::size_t>(w.W));

    // Branch-free, so that it runs on vectors: a ray parallel to the ground
    // gives an infinite or undefined t that fails the test.
    const double oz = w.o.z(), lz = w.left.z(), range = w.range;
    const double* a = w.a.data();
    for (int v = 0; v < w.H; ++v) {
        const double rz = w.row[v].z();
        float* t = buf.t.data() + static_cast<std::size_t>(v) * w.W;
        double* seen = buf.row_hits.data();
        for (int u = 0; u < w.W; ++u) {
            const double tg = -oz / (rz + a[u] * lz);
            seen[u] = (tg > 0) & (tg < range) ? tg : std::numeric_limits<double>::infinity();
        }
        for (int u = 0; u < w.W; ++u) t[u] = static_cast<float>(seen[u]);
        if (kIds) {
            std::uint32_t* id = buf.id.data() + static_cast<std::size_t>(v) * w.W;
            for (int u = 0; u < w.W; ++u) id[u] = t[u] < kInf ? 1u : 0u;
        }
    }

    // The view volume is the pyramid from the camera to its four corner rays
    // at the range; the grid hands over what stands in its ground footprint.
    double x0 = w.o.x(), x1 = x0, y0 = w.o.y(), y1 = y0;
    const double ea = (w.W / 2.0) / w.f, eb = (w.H / 2.0) / w.f;
    for (int k = 0; k < 4; ++k) {
        Vec3 far = w.o + w.range * (w.fwd + ((k & 1) ? ea : -ea) * w.left + ((k & 2) ? eb : -eb) * w.up);
        x0 = std::min(x0, far.x());
        x1 = std::max(x1, far.x());
        y0 = std::min(y0, far.y());
        y1 = std::max(y1, far.y());
    }
    const auto& obstacles = scene.obstacles();
    buf.candidates.clear();
    buf.spans.clear();
    scene.grid().for_each_in_rect(x0, y0, x1, y1, [&](std::uint32_t i) {
        const Obstacle& ob = obstacles[i];
        Buffers::Candidate c;
        c.index = i;
        if (project(w, ob.center - ob.half, ob.center + ob.half, buf, c)) buf.candidates.push_back(c);
    });
    // Front to back, so that hidden pixels are passed over cheaply.
    std::sort(buf.candidates.begin(), buf.candidates.end(),
              [](const Buffers::Candidate& p, const Buffers::Candidate& q) {
                  return p.znear < q.znear || (p.znear == q.znear && p.index < q.index);
              });
    for (const auto& c : buf.candidates) {
        const Obstacle& ob = obstacles[c.index];
        if (ob.kind == Obstacle::Kind::Cylinder)
            draw_cylinder<kIds>(w, ob, c, buf);
        else
            draw_box<kIds>(w, ob, c, buf);
    }
}

[[maybe_unused]] void put_f32_le(unsigned char* dst, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    dst[0] = static_cast<unsigned char>(bits);
    dst[1] = static_cast<unsigned char>(bits >> 8);
    dst[2] = static_cast<unsigned char>(bits >> 16);
    dst[3] = static_cast<unsigned char>(bits >> 24);
}

void shade(const Scene& scene, const View& w, const Buffers& buf, unsigned char* out) {
    const Vec3 sun = Vec3(0.4, 0.3, 0.87).normalized();
    const auto& gc = scene.world().ground_color;
    const auto& obstacles = scene.obstacles();
    for (int v = 0; v < w.H; ++v) {
        for (int u = 0; u < w.W; ++u) {
            const std::size_t px = static_cast<std::size_t>(v) * w.W + u;
            const Vec3 d = w.ray(u, v);
            const std::uint32_t id = buf.id[px];
            double rgb[3];
            if (id == 0) {
                double up = std::max(0.0, d.normalized().z());
                rgb[0] = 200 - 90 * up;
                rgb[1] = 215 - 60 * up;
                rgb[2] = 235 - 10 * up;
            } else {
                // The hit again in full precision, for the texture and the
                // normal.
                double t;
                double base[3];
                Vec3 n(0, 0, 1);
                if (id == 1) {
                    t = -w.o.z() / d.z();
                    const Vec3 p = w.o + t * d;
                    // A 2 m checker gives the ground a texture to see motion by.
                    bool odd = (static_cast<long>(std::floor(p.x() / 2)) +
                                static_cast<long>(std::floor(p.y() / 2))) &
                               1;
                    for (int c = 0; c < 3; ++c) base[c] = gc[c] * (odd ? 0.85 : 1.0);
                } else {
                    const Obstacle& ob = obstacles[id - 2];
                    t = ob.raycast(w.o, d, std::numeric_limits<double>::infinity(), &n);
                    if (!(t < std::numeric_limits<double>::infinity())) t = buf.t[px];
                    for (int c = 0; c < 3; ++c) base[c] = ob.color[c];
                }
                double light = 0.45 + 0.55 * std::max(0.0, n.dot(sun));
                double fog = std::min(1.0, t / w.range);
                fog *= fog;
                for (int c = 0; c < 3; ++c) rgb[c] = base[c] * light * (1 - fog) + 200.0 * fog;
            }
            for (int c = 0; c < 3; ++c)
                out[px * 3 + c] = static_cast<unsigned char>(std::clamp(rgb[c], 0.0, 255.0));
        }
    }
}

}  // namespace

void render(const Scene& scene, const CameraSpec& cam, const CameraPose& pose,
            std::vector<unsigned char>& out) {
    thread_local View view;
    thread_local Buffers buf;
    view.set(cam, pose);
    out.resize(cam.image_bytes());
    const std::size_t N = static_cast<std::size_t>(cam.width) * cam.height;
    switch (cam.kind) {
        case CameraSpec::Kind::Depth:
            trace<false>(scene, view, buf);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            std::memcpy(out.data(), buf.t.data(), N * 4);
#else
            for (std::size_t px = 0; px < N; ++px) put_f32_le(&out[px * 4], buf.t[px]);
#endif
            break;
        case CameraSpec::Kind::Segmentation:
            trace<true>(scene, view, buf);
            for (std::size_t px = 0; px < N; ++px) {
                const std::uint32_t id = buf.id[px];
                out[px] = id == 0 ? kSegNothing
                          : id == 1
                              ? kSegGround
                              : (scene.obstacles()[id - 2].kind == Obstacle::Kind::Cylinder ? kSegCylinder
                                                                                            : kSegBox);
            }
            break;
        case CameraSpec::Kind::Color:
            trace<true>(scene, view, buf);
            shade(scene, view, buf, out.data());
            break;
    }
}

}  // namespace vsim
