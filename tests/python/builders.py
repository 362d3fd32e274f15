"""Small builders of benchmark descriptions for the tests."""

import veskari


def entry(location="L", radius=12.5, seed=7):
    item = veskari.ProceduralGenerationDescription()
    item.procedural_location = location
    item.radius = radius
    item.seed = seed
    return item


def description(world="W", mission="M", entries=(), trials=1):
    item = veskari.BenchmarkingDescription()
    item.world_name = world
    item.mission_name = mission
    item.procedural_descriptions = list(entries)
    item.trials = trials
    return item
