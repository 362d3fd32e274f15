"""Long-running use leaves nothing behind: after thousands of Clients made,
used and released, and after a thousand benchmark runs, the process has the
threads, descriptors and resident memory it had after warm-up.

Slow (they take a minute or so): run with --run-slow, as CI does. The figures
are printed (pytest -s shows them)."""

import gc
import os

import pytest

import veskari

RSS_BOUND_KIB = 8 * 1024


def footprint():
    gc.collect()
    with open("/proc/self/status") as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return {"threads": len(os.listdir("/proc/self/task")),
            "fds": len(os.listdir("/proc/self/fd")),
            "rss_kib": rss}


def report(what, cycles, before, after):
    growth = after["rss_kib"] - before["rss_kib"]
    print("\n%s: %d cycles: threads %d -> %d, fds %d -> %d, VmRSS %d -> %d KiB (%+d KiB, %.1f B/cycle)"
          % (what, cycles, before["threads"], after["threads"], before["fds"], after["fds"],
             before["rss_kib"], after["rss_kib"], growth, growth * 1024.0 / cycles))
    assert after["threads"] == before["threads"]
    assert after["fds"] == before["fds"]
    assert growth < RSS_BOUND_KIB


def client_cycle(sim):
    client = veskari.Client(sim.host, sim.port)
    assert client.get_available_worlds() == ["W"]
    vehicle = client.get_vehicle()
    vehicle.get_state()
    vehicle.get_image("front")
    mission = client.load_world("W").load_mission("M")
    mission.get_mission_info()
    mission.start()
    # Releasing the Client sends cancel_task; the handles keep the
    # connection until they go too.
    del client, vehicle, mission


@pytest.mark.slow
@pytest.mark.timeout(600)
def test_clients_made_used_and_released(sim):
    for _ in range(200):
        client_cycle(sim)
    sim.clear_log()
    before = footprint()
    cycles = 2000
    for i in range(cycles):
        client_cycle(sim)
        if i % 500 == 499:
            sim.clear_log()  # keeps the fake simulator's log small
    after = footprint()
    report("Client", cycles, before, after)
    assert sim.connection_count() == 2200


class OneTick(veskari.BenchmarkingInterface):
    def _init(self):
        pass

    def _tick(self, vehicle, mission_info):
        vehicle.get_state()

    def _cleanup(self):
        pass


@pytest.mark.slow
@pytest.mark.timeout(600)
def test_benchmark_runs(sim, tmp_path):
    cycles, warmup = 1000, 100
    # One tick per trial: running, then completed.
    sim.reply_sequence("get_mission_state", [2, 5] * (cycles + warmup))
    algorithm = OneTick(sim.host, sim.port)
    description = veskari.BenchmarkingDescription()
    description.world_name = "W"
    description.mission_name = "M"
    description.trials = 1
    algorithm.add_benchmarking_description(description)
    out = str(tmp_path)

    def run():
        algorithm.run(out)
        name, = os.listdir(out)  # a finished run leaves its document
        os.remove(os.path.join(out, name))

    for _ in range(warmup):
        run()
    sim.clear_log()
    before = footprint()
    for i in range(cycles):
        run()
        if i % 250 == 249:
            sim.clear_log()
    after = footprint()
    report("benchmark run", cycles, before, after)
    assert sim.connection_count() == 1
    del algorithm
    assert sim.wait_for_count("cancel_task", 1)
