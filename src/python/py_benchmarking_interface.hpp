#pragma once
// The trampoline through which native code calls a Python class's hooks.
#include <pybind11/pybind11.h>

#include "benchmarking/benchmarking_interface.hpp"

class PyBenchmarkingInterface final : public veskari::benchmarking::BenchmarkingInterface {
public:
    using veskari::benchmarking::BenchmarkingInterface::BenchmarkingInterface;

    void _init() override;
    void _tick(veskari::Vehicle& vehicle, veskari::MissionInfo& mission_info) override;
    void _cleanup() override;
};
