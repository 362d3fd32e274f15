// Rendering cost of veskari-sim's cameras, without the server: each shipped
// world with seeded procedural content, the camera flown along its missions
// (nose down and banked as in forward flight), each picture timed in CPU time
// of the rendering thread.
//
//   veskari-bench-render [--worlds DIR] [--size WxH] [--frames N] [--poses N]
//
// Prints one row per world and camera kind: median, p90 and worst time per
// picture; "quiet", the median over poses of each pose's best frame (what a
// core that nothing else disturbs takes); and the median time per pixel.
// Nothing is judged here.
#include "camera.hpp"
#include "render.hpp"
#include "scene.hpp"
#include "world.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(std::lround(q * (v.size() - 1)));
    return v[std::min(i, v.size() - 1)];
}

struct Setup {
    const char* world;
    const char* location;
    double radius;
    int seed;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: veskari-bench-render [--worlds DIR] [--size WxH] [--frames N] [--poses N]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = VESKARI_SIM_WORLDS_DIR;
    unsigned width = 640, height = 480;
    int frames = 5, poses = 24;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage();
        std::string v = argv[++i];
        if (a == "--worlds")
            dir = v;
        else if (a == "--size" && std::sscanf(v.c_str(), "%ux%u", &width, &height) == 2 && width && height)
            ;
        else if (a == "--frames" && (frames = std::atoi(v.c_str())) > 0)
            ;
        else if (a == "--poses" && (poses = std::atoi(v.c_str())) > 0)
            ;
        else
            usage();
    }

    // Dense enough to fill the view: the forest clearing holds about 380
    // trees, the street about 140 poles and crates.
    const Setup setups[] = {{"forest", "clearing", 45.0, 1},
                            {"urban_block", "main_street", 40.0, 1},
                            {"open_field", "field_center", 40.0, 1}};
    auto worlds = vsim::load_world_dir(dir);

    std::printf(
        "veskari-bench-render: %u x %u pictures, %d poses per world, %d frames per pose; "
        "CPU time of the rendering thread\n",
        width, height, poses, frames);
    std::printf("%-12s %-13s %10s %8s %8s %10s %10s\n", "world", "camera", "median ms", "p90 ms", "max ms",
                "quiet ms", "ns/pixel");

    for (const auto& setup : setups) {
        const vsim::WorldSpec* world = nullptr;
        for (const auto& w : worlds)
            if (w.name == setup.world) world = &w;
        if (!world) {
            std::printf("%-12s (not found in %s)\n", setup.world, dir.c_str());
            continue;
        }
        vsim::Scene scene;
        scene.reset(world);
        if (const auto* loc = world->find_location(setup.location))
            scene.set_location_content(setup.location, vsim::scatter(*loc, *world, setup.radius, setup.seed));

        // Poses along every mission, kept clear of the obstacles.
        std::vector<std::pair<vsim::Vec3, Eigen::Quaterniond>> path;
        for (const auto& m : world->missions) {
            vsim::Vec3 d = m.goal - m.start;
            double yaw = std::atan2(d.y(), d.x());
            for (int k = 0; k < poses; ++k) {
                double s = (k + 0.5) / poses;
                vsim::Vec3 p = m.start + s * d;
                if (scene.clearance(p, 1.0) < 0.5) continue;
                double roll = (k % 2 ? 0.1 : -0.1), pitch = 0.15 + 0.05 * (k % 3);
                Eigen::Quaterniond q(Eigen::AngleAxisd(yaw + 0.2 * std::sin(k), vsim::Vec3::UnitZ()) *
                                     Eigen::AngleAxisd(pitch, vsim::Vec3::UnitY()) *
                                     Eigen::AngleAxisd(roll, vsim::Vec3::UnitX()));
                path.emplace_back(p, q);
            }
        }

        const std::pair<const char*, vsim::CameraSpec::Kind> kinds[] = {
            {"depth", vsim::CameraSpec::Kind::Depth},
            {"color", vsim::CameraSpec::Kind::Color},
            {"segmentation", vsim::CameraSpec::Kind::Segmentation}};
        for (const auto& kind : kinds) {
            vsim::CameraSpec cam;
            cam.name = kind.first;
            cam.kind = kind.second;
            cam.width = width;
            cam.height = height;
            cam.range = kind.second == vsim::CameraSpec::Kind::Color ? 80.0 : 40.0;
            std::vector<unsigned char> out;
            std::vector<double> ms, best;
            for (const auto& pose : path) {
                auto cp = vsim::camera_pose(cam, pose.first, pose.second);
                vsim::render(scene, cam, cp, out);  // warm
                double b = INFINITY;
                for (int f = 0; f < frames; ++f) {
                    double t0 = thread_cpu_ms();
                    vsim::render(scene, cam, cp, out);
                    ms.push_back(thread_cpu_ms() - t0);
                    b = std::min(b, ms.back());
                }
                best.push_back(b);
            }
            double med = percentile(ms, 0.5);
            std::printf("%-12s %-13s %10.3f %8.3f %8.3f %10.3f %10.2f\n", setup.world, kind.first, med,
                        percentile(ms, 0.9), percentile(ms, 1.0), percentile(best, 0.5),
                        med * 1e6 / (double(width) * height));
        }
    }
    return 0;
}
