// Cost of a trial's shortest path in veskari-sim, without the server: every
// mission of each shipped world, with its procedural locations filled as far
// as they go (radius 45 m) for seeds 1 to N, planned as a trial's start
// plans it, timed in CPU time of this thread.
//
//   veskari-bench-shortest-path [--worlds DIR] [--seeds N]
//
// Prints one row per world and mission: obstacles, median and worst time,
// whether a path exists (for how many seeds), the mean shortest length and
// the straight line, and the coarsest grid cell a seed needed. Nothing is
// judged here.
#include "scene.hpp"
#include "shortest_path.hpp"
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

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: veskari-bench-shortest-path [--worlds DIR] [--seeds N]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = VESKARI_SIM_WORLDS_DIR;
    int seeds = 10;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--worlds") && i + 1 < argc)
            dir = argv[++i];
        else if (!std::strcmp(argv[i], "--seeds") && i + 1 < argc)
            seeds = std::max(1, std::atoi(argv[++i]));
        else
            usage();
    }
    const auto worlds = vsim::load_world_dir(dir);
    std::printf("%-12s %-13s %9s %9s %9s %6s %9s %9s %6s\n", "world", "mission", "obstacles", "median ms",
                "worst ms", "paths", "shortest", "straight", "cell");
    vsim::PathPlanner planner;
    for (const auto& w : worlds) {
        vsim::Scene scene;
        scene.reset(&w);
        for (const auto& m : w.missions) {
            std::vector<double> ms;
            int paths = 0;
            double length = 0.0;
            std::size_t obstacles = 0;
            double cell = 0.0;
            for (int seed = 1; seed <= seeds; ++seed) {
                for (const auto& loc : w.locations)
                    if (!loc.disturbances)
                        scene.set_location_content(loc.name, vsim::scatter(loc, w, 45.0, seed));
                obstacles = scene.obstacles().size();
                const double t0 = thread_cpu_ms();
                const vsim::TrialGeometry g = planner.plan(scene, m, vsim::kBodyRadius);
                ms.push_back(thread_cpu_ms() - t0);
                cell = std::max(cell, g.resolution);
                if (g.path_exists) {
                    ++paths;
                    length += g.shortest_path_length;
                }
            }
            std::sort(ms.begin(), ms.end());
            std::printf("%-12s %-13s %9zu %9.1f %9.1f %3d/%-2d %9.2f %9.2f %6.2f\n", w.name.c_str(),
                        m.name.c_str(), obstacles, ms[ms.size() / 2], ms.back(), paths, seeds,
                        paths ? length / paths : NAN, (m.goal - m.start).norm(), cell);
        }
    }
    return 0;
}
