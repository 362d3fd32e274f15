"""Algorithms the campaign tests run. Deterministic in lockstep: each flies
straight at the goal with a velocity set-point, so the same description gives
the same metrics wherever and however often it runs."""
import math
import os
import signal
import sys
import time

import veskari

FAR_GOAL_X = 50.0   # forest and urban missions; the open field's short hop ends at 30


class Straight(veskari.BenchmarkingInterface):
    def _init(self):
        self.ticks = 0

    def _cleanup(self):
        pass

    def _tick(self, vehicle, mission_info):
        self.ticks += 1
        position = vehicle.get_state().position.reshape(3)
        goal = mission_info.end_position.reshape(3)
        delta = goal - position
        norm = max(1e-6, float(math.sqrt(float(delta @ delta))))
        scale = min(6.0, norm) / norm
        reference = veskari.VelocityControllerReference()
        reference.vx = float(delta[0] * scale)
        reference.vy = float(delta[1] * scale)
        reference.vz = float(delta[2] * scale)
        reference.yaw = math.atan2(float(delta[1]), float(delta[0]))
        vehicle.apply_controller_reference(reference)


class Slow(Straight):
    """Takes about a second per trial: long enough to be caught mid-run."""

    def _tick(self, vehicle, mission_info):
        time.sleep(0.003)
        super()._tick(vehicle, mission_info)


def far(mission_info):
    return float(mission_info.end_position.reshape(3)[0]) > FAR_GOAL_X


class KillsItself(Straight):
    """Its process dies in the first tick of a far mission."""

    def _tick(self, vehicle, mission_info):
        if far(mission_info):
            os.kill(os.getpid(), signal.SIGKILL)
        super()._tick(vehicle, mission_info)


class Raises(Straight):
    def _tick(self, vehicle, mission_info):
        if far(mission_info):
            raise ValueError("no way through")
        super()._tick(vehicle, mission_info)


class RaisesOnSecondTrial(Straight):
    """Each instance's second trial raises in `_tick`: a deterministic fault
    of the algorithm, part-way through a description's trials."""

    def _init(self):
        super()._init()
        self.trial = getattr(self, "trial", -1) + 1

    def _tick(self, vehicle, mission_info):
        if self.trial == 1:
            raise ValueError("no way through")
        super()._tick(vehicle, mission_info)


class RaisesInItsConstructor(Straight):
    def __init__(self, host, port):
        super().__init__(host, port)
        raise LookupError("no settings for this machine")


class Stalls(Straight):
    def _tick(self, vehicle, mission_info):
        if far(mission_info):
            time.sleep(3600)
        super()._tick(vehicle, mission_info)


class Chatty(Straight):
    """Prints from Python on both streams; none of it may reach the
    campaign's terminal."""

    def _init(self):
        super()._init()
        print("chatty init")
        sys.stderr.write("chatty warning\n")


class NoTick(veskari.BenchmarkingInterface):
    def _init(self):
        pass

    def _cleanup(self):
        pass


class NotAnAlgorithm:
    pass


class KillsItsWorker(Straight):
    """Kills the Dask worker whose runner it runs in, in a far mission."""

    def _tick(self, vehicle, mission_info):
        if far(mission_info):
            os.kill(os.getppid(), signal.SIGKILL)
            time.sleep(60)
        super()._tick(vehicle, mission_info)
